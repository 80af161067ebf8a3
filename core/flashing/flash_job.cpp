#include "core/flashing/flash_job.h"

#include "core/app/flash_progress.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/flash_steps.h"
#include "core/flashing/write_and_verify.h"

namespace varnok {
namespace {

Status check_request(const StartFlashRequest& request) {
  if (auto status = check_image_path(request.image_path); !status)
    return status;
  return check_target_device(request.target_device);
}

class FlashJob {
 public:
  FlashJob(const StartFlashRequest& request, const FlashJobServices& services)
      : request_(request), services_(services) {}

  Result<StartFlashResult> run();

 private:
  Status cancel_point() const { return check_flash_canceled(services_.shared.flash_cancel); }
  Result<std::filesystem::path> check_target(std::uint64_t validated_size) const;

  const StartFlashRequest& request_;
  const FlashJobServices& services_;
};

Result<StartFlashResult> FlashJob::run() {
  const Result<ValidatedImage> image = check_request_and_image(
      [this] { return check_request(request_); }, request_.image_path, services_);
  if (!image)
    return fail(image.error());
  const std::uint64_t size = image->size;

  const Result<std::filesystem::path> device_path = check_target(size);
  if (!device_path)
    return fail(device_path.error());

  emit_flash_progress(services_.events, "prepare", "Unmounting target disk", 0, size);
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  const Status cleaned = services_.storage.clean_disk(request_.target_device);
  const Result<CapacityProbe> probe =
      probe_cleaned_card(cleaned, services_.devices, {request_.target_device, *device_path, size},
                         services_.shared.flash_cancel);
  if (!probe)
    return fail(probe.error());

  const ImageReaderFactory open_image = [&image] { return open_image_reader(image->source); };
  const EngineServices engine{services_.devices, services_.events, services_.shared.flash_cancel,
                              services_.environment,
                              [&probe](RawDisk& disk) { return probe->recheck(disk); }};
  if (auto status = write_and_verify_image(open_image, size, *device_path, engine); !status) {
    return fail(status.error());
  }
  return configure_and_release_card(
      request_.target_device, {request_.ssid, request_.password, request_.bssid}, size,
      {services_.storage, services_.devices, services_.events, services_.shared.flash_cancel});
}

Result<std::filesystem::path> FlashJob::check_target(std::uint64_t validated_size) const {
  const auto listed = services_.storage.enumerate_flash_targets();
  if (!listed)
    return fail(listed.error());
  return check_target_fits(services_.storage, services_.devices, *listed, request_.target_device,
                           validated_size);
}

}  // namespace

Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services) {
  return FlashJob(request, services).run();
}

}  // namespace varnok
