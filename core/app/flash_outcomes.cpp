/*
 * Holds the answer of a flash job whose page went away until the next page takes it, and turns it
 * into JSON. Each job gets a ticket at its start; page_lost marks the tickets running at that
 * moment, and job_ended stores an outcome only for a marked one. One lock guards the tickets and
 * the single kept outcome.
 */
#include "core/app/flash_outcomes.h"

namespace varnok {
namespace {

template <typename Result>
Json encode_answer(Json outcome, const tl::expected<Result, std::string>& answer) {
  // A failure gives a null `result` and its text as `error`; a success gives a null `error`.
  outcome["result"] = answer ? encode(*answer) : Json(nullptr);
  outcome["error"] = answer ? Json(nullptr) : Json(answer.error());
  return outcome;
}

Json encode_kept(const KeptFlashOutcome& outcome) {
  return encode_answer(Json{{"targetDevice", outcome.target_device},
                            {"targetIdentity", encode(outcome.target_identity)}},
                       outcome.answer);
}

Json encode_kept(const KeptCardsOutcome& outcome) {
  return encode_answer(Json{{"targets", encode(outcome.targets)}}, outcome.answer);
}

}  // namespace

KeptOutcome kept_outcome(const StartFlashRequest& request,
                         tl::expected<StartFlashResult, std::string> answer) {
  return KeptFlashOutcome{request.target_device, request.target_identity, std::move(answer)};
}

KeptOutcome kept_outcome(const StartFlashCardsRequest& request,
                         tl::expected<StartFlashCardsResult, std::string> answer) {
  return KeptCardsOutcome{request.targets, std::move(answer)};
}

Json encode(const std::optional<KeptOutcome>& outcome) {
  if (!outcome)
    return Json(nullptr);
  return std::visit([](const auto& kept) { return encode_kept(kept); }, *outcome);
}

FlashOutcomes::Ticket FlashOutcomes::job_started() {
  std::lock_guard guard(lock_);
  const Ticket ticket = next_++;
  running_.insert(ticket);
  return ticket;
}

void FlashOutcomes::page_lost() {
  std::lock_guard guard(lock_);
  // Jobs started later get new tickets outside this set, so they answer only their own page.
  orphaned_.insert(running_.begin(), running_.end());
}

void FlashOutcomes::job_ended(Ticket ticket, KeptOutcome outcome) {
  std::lock_guard guard(lock_);
  running_.erase(ticket);
  // Nothing erased means the page is still there and gets the answer itself.
  if (orphaned_.erase(ticket) == 0)
    return;
  // Replaces an earlier outcome that no page has taken yet.
  kept_ = std::move(outcome);
}

std::optional<KeptOutcome> FlashOutcomes::take() {
  std::lock_guard guard(lock_);
  return std::exchange(kept_, std::nullopt);
}

bool FlashOutcomes::any_running() const {
  std::lock_guard guard(lock_);
  return !running_.empty();
}

}  // namespace varnok
