#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/app/json_codec.h"
#include "core/app/records.h"

namespace varnok {

// The answer of a flash job whose page was gone before the job ended: the page that takes its
// place shows it, so a card flashed behind a crashed page is not left without its outcome.
struct KeptFlashOutcome {
  std::string target_device;
  std::optional<std::string> target_identity;
  // The job's result, or the failure message its page would have received.
  tl::expected<StartFlashResult, std::string> answer;
};

// The same for a run of several cards: every card as the request named it, and the run's answer,
// which is each card's outcome, or the failure message of a run in which no card could start.
struct KeptCardsOutcome {
  std::vector<FlashCardTarget> targets;
  tl::expected<StartFlashCardsResult, std::string> answer;
};

using KeptOutcome = std::variant<KeptFlashOutcome, KeptCardsOutcome>;

KeptOutcome kept_outcome(const StartFlashRequest& request,
                         tl::expected<StartFlashResult, std::string> answer);
KeptOutcome kept_outcome(const StartFlashCardsRequest& request,
                         tl::expected<StartFlashCardsResult, std::string> answer);

// The page's reply to `take_flash_outcome`: null; or the card and the job's result or error; or
// the run's `targets` and its result or error.
Json encode(const std::optional<KeptOutcome>& outcome);

// Which running flash jobs lost their page, and the outcome of the last of them to end. Shared
// by the dispatcher and its jobs; safe from any thread.
class FlashOutcomes {
 public:
  using Ticket = std::uint64_t;

  Ticket job_started();
  // The page that started the running jobs is gone; their answers are kept for the next page.
  void page_lost();
  void job_ended(Ticket ticket, KeptOutcome outcome);
  // The kept outcome, once: a second page load does not show it again.
  std::optional<KeptOutcome> take();
  // Whether a job has started and its outcome is not yet in place.
  bool any_running() const;

 private:
  mutable std::mutex lock_;
  Ticket next_ = 1;
  std::set<Ticket> running_;
  std::set<Ticket> orphaned_;
  std::optional<KeptOutcome> kept_;
};

}  // namespace varnok
