#include "core/app/flash_outcomes.h"

namespace varnok {

Json encode(const std::optional<KeptFlashOutcome>& outcome) {
  if (!outcome)
    return Json(nullptr);
  const auto& answer = outcome->answer;
  return Json{{"targetDevice", outcome->target_device},
              {"targetIdentity", encode(outcome->target_identity)},
              {"result", answer ? encode(*answer) : Json(nullptr)},
              {"error", answer ? Json(nullptr) : Json(answer.error())}};
}

FlashOutcomes::Ticket FlashOutcomes::job_started() {
  std::lock_guard guard(lock_);
  const Ticket ticket = next_++;
  running_.insert(ticket);
  return ticket;
}

void FlashOutcomes::page_lost() {
  std::lock_guard guard(lock_);
  orphaned_.insert(running_.begin(), running_.end());
}

void FlashOutcomes::job_ended(Ticket ticket, const StartFlashRequest& request,
                              const tl::expected<StartFlashResult, std::string>& answer) {
  std::lock_guard guard(lock_);
  running_.erase(ticket);
  if (orphaned_.erase(ticket) == 0)
    return;
  kept_ = KeptFlashOutcome{request.target_device, request.target_identity, answer};
}

std::optional<KeptFlashOutcome> FlashOutcomes::take() {
  std::lock_guard guard(lock_);
  return std::exchange(kept_, std::nullopt);
}

bool FlashOutcomes::any_running() const {
  std::lock_guard guard(lock_);
  return !running_.empty();
}

}  // namespace varnok
