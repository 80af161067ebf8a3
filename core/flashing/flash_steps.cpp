/*
 * Carries a flash through what surrounds the raw writing of the image. Before it, the request and
 * the image are checked, and a listed card becomes a CheckedTarget whose identity later checks
 * compare against. After it, the verified card is rescanned, given wifi.txt when Wi-Fi is asked
 * for, unmounted and read back. A failing step hands its error up and ends the sequence. The early
 * steps look for a cancel in the shared flash_cancel flag, the finishing ones in the card's own
 * StopRequest.
 */
#include "core/flashing/flash_steps.h"

#include <algorithm>

#include "core/app/flash_progress.h"
#include "core/app/utf8.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/wifi_config.h"
#include "core/image/image_checksum.h"
#include "core/image/image_file_name.h"
#include "core/storage/raw_disk.h"
#include "core/storage/utf8_path.h"

namespace varnok {
namespace {

// Turns a stop request into an ordinary error, so a cancel leaves through the same path as a
// failure. It looks once, at the call; a step already under way is not interrupted by it.
Status stop_point(const StopRequest& stopped) {
  if (stopped())
    return fail(AppError::flash_canceled());
  return {};
}

// Plain ranges keep the answer independent of the locale, and a negative char is simply refused,
// where std::isalnum would have undefined behavior.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// wifi.txt as the job wrote it, to be read back from the card once it is unmounted.
struct WrittenWifiFile {
  std::filesystem::path path;
  // The read-back finds the file by its partition, because it runs after the unmount.
  PartitionId partition;
  std::string content;
};

Result<WrittenWifiFile> write_wifi_file(const CardSettings& settings, std::uint64_t validated_size,
                                        const FinishServices& services) {
  if (auto status = stop_point(services.stopped); !status)
    return fail(status.error());
  const Result<PartitionId> partition = services.card.find_fat_partition();
  if (!partition)
    return fail(partition.error());
  const Result<std::filesystem::path> mount_root = services.card.mount_partition(*partition);
  if (!mount_root)
    return fail(mount_root.error());
  if (auto status = stop_point(services.stopped); !status)
    return fail(status.error());
  // The image is already written by now, so the finishing events report validated_size of
  // validated_size and the progress stays full.
  emit_flash_progress(services.events, "config", "Writing wifi.txt", validated_size,
                      validated_size);
  Result<std::string> content = build_wifi_config(settings.ssid, settings.password, settings.bssid);
  if (!content)
    return fail(content.error());
  const Result<std::filesystem::path> path =
      write_wifi_config_file(services.devices, *mount_root, *content);
  if (!path)
    return fail(path.error());
  return WrittenWifiFile{*path, *partition, std::move(*content)};
}

// The card, unmounted, must hold the wifi.txt that was written: a card that stopped taking
// writes after its last flush would otherwise be reported configured. Answers the name of the
// file on the card, or its mount path where the system cannot read it back.
Result<std::string> check_wifi_file_on_card(const WrittenWifiFile& written, ReservedCard& card) {
  const Result<CardFile> read = card.read_back_file(written.partition, kWifiConfigFileName);
  if (!read) {
    // Only an Unsupported I/O error is let through, with the mount path as the answer. Any other
    // error, also one that carries no I/O error at all, fails the card as a verification error.
    const IoError* io = read.error().io_error();
    if (io != nullptr && io->kind() == IoKind::Unsupported)
      return path_text(written.path);
    return fail(AppError::verification("wifi.txt could not be read back from the card: " +
                                       read.error().message()));
  }
  if (read->content != written.content) {
    return fail(AppError::verification(read->shown_name +
                                       " does not hold the Wi-Fi settings that were written"));
  }
  return read->shown_name;
}

// The order matters: the card is unmounted first, then wifi.txt is read back, and "done" is sent
// only once that check has passed. The stop request is last looked at before the unmount, so a
// later cancel does not turn a finished card into a canceled one.
Result<StartFlashResult> release_card(const std::optional<WrittenWifiFile>& wifi_file,
                                      std::uint64_t validated_size,
                                      const FinishServices& services) {
  emit_flash_progress(services.events, "finalize", "Safely unmounting SD card", validated_size,
                      validated_size);
  if (auto status = stop_point(services.stopped); !status)
    return fail(status.error());
  if (auto status = services.card.safely_unmount(); !status)
    return fail(status.error());
  if (!wifi_file) {
    emit_flash_progress(services.events, "done",
                        "Flashing completed. Hotspot mode enabled (connect to Wi-Fi varnok).",
                        validated_size, validated_size);
    return StartFlashResult{std::nullopt, true};
  }
  const Result<std::string> on_card = check_wifi_file_on_card(*wifi_file, services.card);
  if (!on_card)
    return fail(on_card.error());
  emit_flash_progress(services.events, "done", "Flashing completed", validated_size,
                      validated_size);
  return StartFlashResult{*on_card, false};
}

}  // namespace

Status check_image_path(const std::string& image_path) {
  if (trim_whitespace(image_path).empty())
    return fail(AppError::invalid_input("image path is required"));
  return {};
}

// The blank check comes first because all_of is true for an empty string. "sdb" or "disk4" passes;
// "/dev/sdb" is refused, so no separator or space reaches the code that builds a device path from
// the name.
Status check_target_device(const std::string& target_device) {
  if (trim_whitespace(target_device).empty())
    return fail(AppError::invalid_input("target device is required"));
  if (!std::all_of(target_device.begin(), target_device.end(), is_ascii_alphanumeric))
    return fail(AppError::invalid_input("invalid target device identifier"));
  return {};
}

Status check_forced_flash_failure(const EnvironmentLookup& environment, SharedState& shared) {
  if (!is_test_switch_set(environment, kForceFlashFailVariable))
    return {};
  // exchange answers the old value: the first caller gets false and goes on to fail, later ones
  // get true and pass, and of two callers at once just one fails. With the switch unset the latch
  // is left as it was.
  if (shared.forced_failure_latched.exchange(true))
    return {};
  return fail(AppError::verification("Forced flash failure for test."));
}

Result<ImageSource> open_named_image(const std::string& image_path, const ImageOpener& open_image) {
  // The request's text is UTF-8; a path made from it directly would read it in the system's
  // narrow code page on Windows, and miss an image under a folder such as "Jürgen".
  const std::filesystem::path path = path_from_utf8(image_path);
  Result<SharedImageHandle> file = open_image ? open_image(path) : open_image_handle(path);
  if (!file)
    return fail(file.error());
  Result<ImageSource> source = inspect_opened_image(path, std::move(*file));
  if (!source)
    return source;
  // The name is judged last, so an image that cannot be opened or inspected reports that error
  // first. Only the verdict counts here; the parsed value is dropped.
  if (Result<std::string> named = parse_image_file_name(path); !named)
    return fail(named.error());
  return source;
}

Status check_before_elevating(const std::string& image_path, std::string_view ssid,
                              std::string_view password, const std::optional<std::string>& bssid) {
  if (auto status = check_image_path(image_path); !status)
    return status;
  if (auto status = check_wifi_settings(ssid, password, bssid); !status)
    return status;
  // The opened image is dropped again. The flash opens it anew and does its own checks, so passing
  // here does not stand in for validate_image.
  if (Result<ImageSource> image = open_named_image(image_path, {}); !image)
    return fail(image.error());
  return {};
}

Result<ValidatedImage> validate_image(const std::string& image_path, const ImageOpener& open_image,
                                      EventSink& events, const CancelFlag& flash_cancel,
                                      ChecksumMemo& memo) {
  Result<ImageSource> source = open_named_image(image_path, open_image);
  if (!source)
    return fail(source.error());
  emit_flash_progress(events, "prepare", "Validating image checksum", 0, source->size);
  Result<ImageHash> hash = validate_image_checksum(*source, events, flash_cancel, memo);
  if (!hash)
    return fail(hash.error());
  // The size handed on is the expanded one, which is what lands on the card, not source->size. The
  // source goes along with it, so later passes work from the image that was hashed.
  return ValidatedImage{std::move(*source), hash->expanded_size, std::move(hash->chunks)};
}

// The quick checks run before the image is read whole. The forced failure comes after
// check_request, so an invalid request does not use up its latch.
Result<ValidatedImage> check_request_and_image(const std::function<Status()>& check_request,
                                               const std::string& image_path,
                                               const FlashJobServices& services) {
  if (auto status = check_flash_canceled(services.shared.flash_cancel); !status)
    return fail(status.error());
  if (auto status = check_request(); !status)
    return fail(status.error());
  if (auto status = check_forced_flash_failure(services.environment, services.shared); !status)
    return fail(status.error());
  Result<ValidatedImage> image =
      validate_image(image_path, services.open_image, services.events, services.shared.flash_cancel,
                     services.checksum_memo);
  if (!image)
    return image;
  // Catches a cancel that arrived as the checksum pass was ending, before the caller turns to the
  // cards.
  if (auto status = check_flash_canceled(services.shared.flash_cancel); !status)
    return fail(status.error());
  return image;
}

// Works from the caller's listing, then asks the device itself. For an image of 8,000 bytes, a
// card listed with 8,192 passes the first size check, but is still refused if the device reports
// 7,680. Without an expected identity the listed one is taken as it is.
Result<CheckedTarget> check_target_fits(StorageBackend& storage, DeviceOpener& devices,
                                        const std::vector<FlashTarget>& listed,
                                        const std::string& target_device,
                                        const std::optional<std::string>& expected_identity,
                                        std::uint64_t validated_size) {
  const auto target = std::find_if(listed.begin(), listed.end(),
                                   [&](const FlashTarget& t) { return t.device == target_device; });
  if (target == listed.end())
    return fail(AppError::invalid_input("selected SD card is no longer available"));
  if (expected_identity && *expected_identity != target->identity)
    return fail(card_changed_error(target_device));
  if (auto status = ensure_image_fits(validated_size, target->size_bytes); !status)
    return fail(status.error());
  Result<std::filesystem::path> device_path = storage.raw_device_path(target_device);
  if (!device_path)
    return fail(device_path.error());
  const CheckedTarget checked{target_device, *device_path, target->identity};
  // This opener lives for the probe only. Registering the card with it has the probe's handle
  // checked too, so the size measured belongs to the medium that was listed.
  IdentityCheckedOpener checked_devices(devices);
  expect_card(checked_devices, storage, checked);
  const Result<RawDiskGeometry> geometry = probe_raw_disk_geometry(checked_devices, *device_path);
  // Tested before the general failure, so a swapped card is reported as changed and not as a plain
  // open error.
  if (!geometry && is_medium_changed(geometry.error()))
    return fail(card_changed_error(target_device));
  if (!geometry)
    return fail(geometry.error());
  if (auto status = ensure_image_fits(validated_size, geometry->capacity_bytes); !status)
    return fail(status.error());
  return checked;
}

// A listing that fails counts as not showing the card, so doubt ends in a refusal. Device and
// identity must match in the same entry.
bool listing_shows(StorageBackend& storage, const CheckedTarget& target) {
  const Result<std::vector<FlashTarget>> listed = storage.enumerate_flash_targets();
  return listed && std::any_of(listed->begin(), listed->end(), [&](const FlashTarget& t) {
           return t.device == target.device && t.identity == target.identity;
         });
}

Status check_still_listed(StorageBackend& storage, const CheckedTarget& target) {
  if (!target.identity.empty() && !listing_shows(storage, target))
    return fail(card_changed_error(target.device));
  return {};
}

// The callback copies the target, so the caller's may go away, but holds the storage by reference:
// the backend must outlive the opener's use of it.
void expect_card(IdentityCheckedOpener& opener, StorageBackend& storage,
                 const CheckedTarget& target) {
  opener.expect(target.device_path, target.identity,
                [&storage, target] { return listing_shows(storage, target); });
}

Result<StartFlashResult> configure_and_release_card(const CardSettings& settings,
                                                    std::uint64_t validated_size,
                                                    const FinishServices& services) {
  emit_flash_progress(services.events, "mount", "Mounting flashed disk", validated_size,
                      validated_size);
  if (auto status = stop_point(services.stopped); !status)
    return fail(status.error());
  // The image has replaced what the card held, so the system must look at the card again before
  // the FAT partition is searched for and mounted.
  if (auto status = services.card.rescan(); !status)
    return fail(status.error());
  // Hotspot mode mounts and writes nothing; the empty wifi_file tells release_card to skip the
  // read-back.
  if (!is_wifi_mode(settings.ssid))
    return release_card(std::nullopt, validated_size, services);
  const Result<WrittenWifiFile> wifi_file = write_wifi_file(settings, validated_size, services);
  if (!wifi_file)
    return fail(wifi_file.error());
  return release_card(*wifi_file, validated_size, services);
}

// Only a message: the flash goes on, and a done count of 0 leaves the progress at its start.
void tell_if_identity_is_weak(EventSink& events, const CheckedTarget& target, std::uint64_t total) {
  if (is_weak_disk_identity(target.identity)) {
    emit_flash_progress(events, "prepare",
                        "This system cannot tell this SD card from another of the same size in "
                        "the same reader: do not swap cards until the flash has ended",
                        0, total);
  }
}

}  // namespace varnok
