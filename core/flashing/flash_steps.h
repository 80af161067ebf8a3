#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"
#include "core/flashing/engine_threads.h"
#include "core/flashing/flash_job.h"
#include "core/flashing/test_switches.h"
#include "core/image/checksum_memo.h"
#include "core/image/chunk_digests.h"
#include "core/image/image_handle.h"
#include "core/image/image_reader.h"
#include "core/storage/block_device.h"
#include "core/storage/disk_identity.h"
#include "core/storage/reserved_card.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// The steps of a flash that do not depend on how many cards are written at once.

Status check_image_path(const std::string& image_path);
Status check_target_device(const std::string& target_device);

// The first job of the process fails on purpose when the switch is set, so the page's failure
// path can be exercised; the latch lets every later job run normally.
Status check_forced_flash_failure(const EnvironmentLookup& environment, SharedState& shared);

struct ValidatedImage {
  ImageSource source;
  // The expanded size the checksum pass counted.
  std::uint64_t size = 0;
  // What the checksum pass read, chunk by chunk: the write and verify passes hold the image and
  // the cards to it.
  std::shared_ptr<const ChunkDigests> digests = nullptr;
};

// Opens the image with `open_image` (this process's own rights when empty), inspects it and
// holds its name to the naming rule: all that can be known of it without reading it whole, so a
// caller that must ask for a password first can check it before asking.
Result<ImageSource> open_named_image(const std::string& image_path, const ImageOpener& open_image);

// What a flash would refuse at once, checked by a caller that must ask for a password before the
// flash can start: the image path, the Wi-Fi settings, and an image this process cannot open or
// whose name breaks the naming rule. Nothing is read beyond what inspecting the image reads.
Status check_before_elevating(const std::string& image_path, std::string_view ssid,
                              std::string_view password, const std::optional<std::string>& bssid);

// Opens the image once, inspects it and checks it against the hash in its name, with the
// "prepare" events.
Result<ValidatedImage> validate_image(const std::string& image_path, const ImageOpener& open_image,
                                      EventSink& events, const CancelFlag& flash_cancel,
                                      ChecksumMemo& memo);

// The start every flash shares: a cancel point, the request's own checks, the forced failure,
// the image's checksum and another cancel point.
Result<ValidatedImage> check_request_and_image(const std::function<Status()>& check_request,
                                               const std::string& image_path,
                                               const FlashJobServices& services);

// The card as the job's own listing showed it.
struct CheckedTarget {
  std::string device;
  std::filesystem::path device_path;
  // What the listing named the medium by; every later step must find the same.
  std::string identity;
};

// The card must still be listed, hold the medium the user confirmed (when the request names one)
// and be large enough, both as listed and as the device reports.
Result<CheckedTarget> check_target_fits(StorageBackend& storage, DeviceOpener& devices,
                                        const std::vector<FlashTarget>& listed,
                                        const std::string& target_device,
                                        const std::optional<std::string>& expected_identity,
                                        std::uint64_t validated_size);

// A fresh listing still shows the card with the same identity; a card listed without one passes
// the check.
bool listing_shows(StorageBackend& storage, const CheckedTarget& target);
Status check_still_listed(StorageBackend& storage, const CheckedTarget& target);

// Tells the user, as a step of the preparation, when the card's identity is weak: this system
// keeps no sequence numbers of media and the card reports no serial, so another card of the same
// size put in the same reader would pass for it.
void tell_if_identity_is_weak(EventSink& events, const CheckedTarget& target, std::uint64_t total);

// Registers the card with the opener, so that every handle on it is checked for its identity.
void expect_card(IdentityCheckedOpener& opener, StorageBackend& storage,
                 const CheckedTarget& target);

// What goes on the card's FAT partition after the image: wifi.txt, or nothing in hotspot mode.
struct CardSettings {
  std::string ssid;
  std::string password;
  std::optional<std::string> bssid;
};

struct FinishServices {
  ReservedCard& card;
  DeviceOpener& devices;
  EventSink& events;
  // The card's cancel points ask it.
  StopRequest stopped;
};

// From a verified card to one that may be pulled out: rescan, wifi.txt (or hotspot mode) and the
// safe unmount, with their events.
Result<StartFlashResult> configure_and_release_card(const CardSettings& settings,
                                                    std::uint64_t validated_size,
                                                    const FinishServices& services);

}  // namespace varnok
