/*
 * Builds a flash command body that only reports progress and sleeps; it captures the shared state
 * by reference, so that state must outlive the body.
 */
#include "scripted_flash.h"

#include <chrono>
#include <thread>

#include "core/app/flash_progress.h"

namespace varnok::testing {
namespace {

// 40 steps of 25 ms make about one second.
constexpr std::uint64_t kSteps = 40;
constexpr auto kStepTime = std::chrono::milliseconds(25);

}  // namespace

decltype(CommandBodies::start_flash) scripted_flash(SharedState& shared) {
  return [&shared](const StartFlashRequest& /*request*/, EventSink& events,
                   CardClaim) -> Result<StartFlashResult> {
    emit_flash_progress(events, "prepare", "Preparing", 0, 1);
    for (std::uint64_t step = 1; step <= kSteps; ++step) {
      // A cancel that arrives during a sleep is seen at the next step.
      if (Status canceled = check_flash_canceled(shared.flash_cancel); !canceled)
        return fail(canceled.error());
      std::this_thread::sleep_for(kStepTime);
      emit_flash_progress(events, "flash", "Writing", step, kSteps);
    }
    return StartFlashResult{std::nullopt, true};
  };
}

}  // namespace varnok::testing
