#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"
#include "core/flashing/flash_job.h"
#include "core/flashing/test_switches.h"
#include "core/image/checksum_memo.h"
#include "core/image/image_reader.h"
#include "core/storage/block_device.h"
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
};

// Inspects the image and checks it against the hash in its name, with the "prepare" events.
Result<ValidatedImage> validate_image(const std::string& image_path, EventSink& events,
                                      const CancelFlag& flash_cancel, ChecksumMemo& memo);

// The start every flash shares: a cancel point, the request's own checks, the forced failure,
// the image's checksum and another cancel point.
Result<ValidatedImage> check_request_and_image(const std::function<Status()>& check_request,
                                               const std::string& image_path,
                                               const FlashJobServices& services);

// The card must still be listed and large enough, both as listed and as the device reports;
// gives the raw device path.
Result<std::filesystem::path> check_target_fits(StorageBackend& storage, DeviceOpener& devices,
                                                const std::vector<FlashTarget>& listed,
                                                const std::string& target_device,
                                                std::uint64_t validated_size);

// What goes on the card's FAT partition after the image: wifi.txt, or nothing in hotspot mode.
struct CardSettings {
  std::string ssid;
  std::string password;
  std::optional<std::string> bssid;
};

struct FinishServices {
  StorageBackend& storage;
  DeviceOpener& devices;
  EventSink& events;
  const CancelFlag& flash_cancel;
};

// From a verified card to one that may be pulled out: rescan, wifi.txt (or hotspot mode) and the
// safe unmount, with their events.
Result<StartFlashResult> configure_and_release_card(const std::string& target_device,
                                                    const CardSettings& settings,
                                                    std::uint64_t validated_size,
                                                    const FinishServices& services);

}  // namespace varnok
