/*
 * Runs a one-card flash as a several-card run with a single target, then unwraps that card's
 * outcome into the answer.
 */
#include "core/flashing/flash_job.h"

#include "core/flashing/multi_flash_job.h"

namespace varnok {

Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services) {
  const MultiFlashRequest one_card{request.image_path,
                                   {request.target_device},
                                   {request.ssid, request.password, request.bssid},
                                   {request.target_identity},
                                   nullptr};
  Result<std::vector<CardOutcome>> outcomes = run_multi_flash_job(one_card, services);
  if (!outcomes)
    return fail(outcomes.error());
  // A run that succeeds answers one outcome per target, so front() exists; the card's own failure
  // travels inside its result.
  return std::move(outcomes->front().result);
}

}  // namespace varnok
