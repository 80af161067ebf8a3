#include "core/flashing/flash_job.h"

#include <algorithm>

#include "core/app/flash_progress.h"
#include "core/app/utf8.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/wifi_config.h"
#include "core/flashing/write_and_verify.h"
#include "core/image/image_checksum.h"
#include "core/image/image_reader.h"
#include "core/storage/raw_disk.h"

namespace varnok {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Status check_request(const StartFlashRequest& request) {
  if (trim_whitespace(request.image_path).empty()) {
    return fail(AppError::invalid_input("image path is required"));
  }
  if (trim_whitespace(request.target_device).empty()) {
    return fail(AppError::invalid_input("target device is required"));
  }
  if (!std::all_of(request.target_device.begin(), request.target_device.end(),
                   is_ascii_alphanumeric)) {
    return fail(AppError::invalid_input("invalid target device identifier"));
  }
  return {};
}

// The first job of the process fails on purpose when the switch is set, so the page's failure
// path can be exercised; the latch lets every later job run normally.
Status check_forced_flash_failure(const FlashJobServices& services) {
  if (!is_test_switch_set(services.environment, kForceFlashFailVariable))
    return {};
  if (services.shared.forced_failure_latched.exchange(true))
    return {};
  return fail(AppError::verification("Forced flash failure for test."));
}

Result<FlashTarget> find_listed_target(StorageBackend& storage, const std::string& device) {
  auto targets = storage.enumerate_flash_targets();
  if (!targets)
    return fail(targets.error());
  for (FlashTarget& target : *targets) {
    if (target.device == device)
      return std::move(target);
  }
  return fail(AppError::invalid_input("selected SD card is no longer available"));
}

class FlashJob {
 public:
  FlashJob(const StartFlashRequest& request, const FlashJobServices& services)
      : request_(request), services_(services) {}

  Result<StartFlashResult> run();

 private:
  Status cancel_point() const { return check_flash_canceled(services_.shared.flash_cancel); }
  void progress(const char* phase, std::string message, std::uint64_t done,
                std::uint64_t total) const {
    emit_flash_progress(services_.events, phase, std::move(message), done, total);
  }
  Result<std::filesystem::path> check_target_fits(std::uint64_t validated_size) const;
  Result<std::filesystem::path> write_wifi_file(std::uint64_t validated_size) const;
  Result<StartFlashResult> finish(std::uint64_t validated_size,
                                  std::optional<std::filesystem::path> wifi_file) const;

  const StartFlashRequest& request_;
  const FlashJobServices& services_;
};

Result<StartFlashResult> FlashJob::run() {
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  if (auto status = check_request(request_); !status)
    return fail(status.error());
  if (auto status = check_forced_flash_failure(services_); !status)
    return fail(status.error());

  const std::filesystem::path image_path(request_.image_path);
  const Result<ImageSource> source = inspect_image(image_path);
  if (!source)
    return fail(source.error());
  progress("prepare", "Validating image checksum", 0, source->size);
  const Result<std::uint64_t> validated_size = validate_image_checksum(
      *source, services_.events, services_.shared.flash_cancel, services_.checksum_memo);
  if (!validated_size)
    return fail(validated_size.error());
  const std::uint64_t size = *validated_size;
  if (auto status = cancel_point(); !status)
    return fail(status.error());

  const Result<std::filesystem::path> device_path = check_target_fits(size);
  if (!device_path)
    return fail(device_path.error());

  progress("prepare", "Unmounting target disk", 0, size);
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  if (auto status = services_.storage.clean_disk(request_.target_device); !status) {
    return fail(status.error());
  }

  const ImageReaderFactory open_image = [&source] { return open_image_reader(*source); };
  const EngineServices engine{services_.devices, services_.events, services_.shared.flash_cancel,
                              services_.environment};
  if (auto status = write_and_verify_image(open_image, size, *device_path, engine); !status) {
    return fail(status.error());
  }

  progress("mount", "Mounting flashed disk", size, size);
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  if (auto status = services_.storage.rescan_disks(); !status)
    return fail(status.error());

  if (!is_wifi_mode(request_.ssid))
    return finish(size, std::nullopt);
  const Result<std::filesystem::path> wifi_file = write_wifi_file(size);
  if (!wifi_file)
    return fail(wifi_file.error());
  return finish(size, *wifi_file);
}

// The card must still be listed and large enough, both as listed and as the device reports.
Result<std::filesystem::path> FlashJob::check_target_fits(std::uint64_t validated_size) const {
  const Result<FlashTarget> target = find_listed_target(services_.storage, request_.target_device);
  if (!target)
    return fail(target.error());
  if (auto status = ensure_image_fits(validated_size, target->size_bytes); !status) {
    return fail(status.error());
  }
  Result<std::filesystem::path> device_path =
      services_.storage.raw_device_path(request_.target_device);
  if (!device_path)
    return fail(device_path.error());
  const Result<RawDiskGeometry> geometry = probe_raw_disk_geometry(services_.devices, *device_path);
  if (!geometry)
    return fail(geometry.error());
  if (auto status = ensure_image_fits(validated_size, geometry->capacity_bytes); !status) {
    return fail(status.error());
  }
  return device_path;
}

Result<std::filesystem::path> FlashJob::write_wifi_file(std::uint64_t validated_size) const {
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  const Result<PartitionId> partition =
      services_.storage.find_fat_partition(request_.target_device);
  if (!partition)
    return fail(partition.error());
  const Result<std::filesystem::path> mount_root = services_.storage.mount_partition(*partition);
  if (!mount_root)
    return fail(mount_root.error());
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  progress("config", "Writing wifi.txt", validated_size, validated_size);
  const Result<std::string> content =
      build_wifi_config(request_.ssid, request_.password, request_.bssid);
  if (!content)
    return fail(content.error());
  return write_wifi_config_file(services_.devices, *mount_root, *content);
}

Result<StartFlashResult> FlashJob::finish(std::uint64_t validated_size,
                                          std::optional<std::filesystem::path> wifi_file) const {
  progress("finalize", "Safely unmounting SD card", validated_size, validated_size);
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  if (auto status = services_.storage.safely_unmount(request_.target_device); !status) {
    return fail(status.error());
  }
  if (!wifi_file) {
    progress("done", "Flashing completed. Hotspot mode enabled (connect to Wi-Fi varnok).",
             validated_size, validated_size);
    return StartFlashResult{std::nullopt, true};
  }
  progress("done", "Flashing completed", validated_size, validated_size);
  return StartFlashResult{path_text(*wifi_file), false};
}

}  // namespace

Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services) {
  return FlashJob(request, services).run();
}

}  // namespace varnok
