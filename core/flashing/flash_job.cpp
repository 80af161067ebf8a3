#include "core/flashing/flash_job.h"

#include "core/app/flash_progress.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/card_probes.h"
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
  Result<CheckedTarget> check_target(std::uint64_t validated_size) const;

  const StartFlashRequest& request_;
  const FlashJobServices& services_;
};

Result<StartFlashResult> FlashJob::run() {
  const Result<ValidatedImage> image = check_request_and_image(
      [this] { return check_request(request_); }, request_.image_path, services_);
  if (!image)
    return fail(image.error());
  const std::uint64_t size = image->size;

  const Result<CheckedTarget> target = check_target(size);
  if (!target)
    return fail(target.error());
  // Even a request that names no identity gets the card this job's own listing saw.
  const PinnedTarget pinned(services_.storage, *target);

  emit_flash_progress(services_.events, "prepare", "Unmounting target disk", 0, size);
  if (auto status = cancel_point(); !status)
    return fail(status.error());
  if (auto status = check_still_listed(services_.storage, *target); !status)
    return fail(status.error());
  // Held until the card is released: a second flash of it, from any process, is refused before
  // it changes anything.
  Result<std::unique_ptr<CardLock>> locked = services_.storage.lock_card(request_.target_device);
  if (!locked)
    return fail(locked.error());
  // Shared with the card's thread: a thread left behind keeps other flashes out while it may
  // still write.
  const std::shared_ptr<const CardLock> lock = std::move(*locked);
  const auto devices = std::make_shared<IdentityCheckedOpener>(services_.devices);
  expect_card(*devices, services_.storage, *target);
  const CleanStatus cleaned = services_.storage.clean_disk(request_.target_device);
  // The card's hold and claims go with whichever thread of ours writes it, for as long as it may.
  const CardHolds holds = card_holds(services_, request_.target_device, lock);
  Result<CapacityProbe> probe = std::move(
      probe_cleaned_cards(
          {{cleaned, {request_.target_device, target->device_path, size}, services_.events, holds}},
          devices, services_.shared.flash_cancel, services_.wait_limits)
          .front());
  if (!probe && devices->refused(target->device_path))
    return fail(card_changed_error(request_.target_device));
  if (!probe)
    return fail(probe.error());

  const ImageReaderFactory open_image = [source = image->source] {
    return open_image_reader(source);
  };
  // The gate owns its copy of the probe: a card thread left behind in a stuck transfer may
  // outlive this job.
  const EngineServices engine{devices,
                              services_.events,
                              services_.shared.flash_cancel,
                              services_.environment,
                              [probe = *probe](RawDisk& disk) { return probe.recheck(disk); },
                              holds,
                              services_.wait_limits};
  if (auto status =
          write_and_verify_image(open_image, size, image->digests, target->device_path, engine);
      !status) {
    if (devices->refused(target->device_path))
      return fail(card_changed_error(request_.target_device));
    return fail(status.error());
  }
  return configure_and_release_card(
      request_.target_device, {request_.ssid, request_.password, request_.bssid}, size,
      {services_.storage, services_.devices, services_.events, services_.shared.flash_cancel});
}

Result<CheckedTarget> FlashJob::check_target(std::uint64_t validated_size) const {
  const auto listed = services_.storage.enumerate_flash_targets();
  if (!listed)
    return fail(listed.error());
  return check_target_fits(services_.storage, services_.devices, *listed, request_.target_device,
                           request_.target_identity, validated_size);
}

}  // namespace

CardHolds card_holds(const FlashJobServices& services, const std::string& device,
                     std::shared_ptr<const CardLock> lock) {
  CardHolds holds;
  if (lock)
    holds.push_back(std::move(lock));
  if (std::shared_ptr<const TargetHold> hold = services.storage.take_hold(device))
    holds.push_back(std::move(hold));
  if (const auto claim = services.claims.find(device); claim != services.claims.end())
    holds.push_back(claim->second);
  return holds;
}

Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services) {
  return FlashJob(request, services).run();
}

}  // namespace varnok
