#include "core/flashing/card_wait.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/flashing/engine_threads.h"

namespace varnok {
namespace {

std::string describe_duration(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(duration).count();
  if (millis < 1000)
    return std::to_string(millis) + " ms";
  return std::to_string(millis / 1000) + " s";
}

AppError stopped_responding(const std::filesystem::path& device_path,
                            std::chrono::steady_clock::duration busy) {
  return AppError::io(IoError::custom(IoKind::TimedOut,
                                      "The SD card " + path_text(device_path) +
                                          " stopped responding: a transfer has not returned for " +
                                          describe_duration(busy)));
}

// A card that still answers moves a transfer of its size at no less than this pace, whatever its
// recent pace said: a 4 MiB transfer may take about 8 s.
constexpr double kSlowestPaceBytesPerSecond = 0.5e6;

// How long the transfer in progress may take on a card that still answers: a few times what its
// recent pace allows, and never less than the slowest pace's time for its bytes.
std::chrono::steady_clock::duration allowance_for_current(const TransferWatch& watch) {
  constexpr int kSlowTransferFactor = 4;
  using namespace std::chrono;
  const auto at_slowest = duration_cast<steady_clock::duration>(
      duration<double>(static_cast<double>(watch.current_bytes()) / kSlowestPaceBytesPerSecond));
  const auto recent = kSlowTransferFactor * watch.expected_for_current().value_or(seconds(0));
  return std::max<steady_clock::duration>(at_slowest, recent);
}

// Whether a card that has been inside one transfer for `busy` has stopped answering. A card
// whose transfer lasts as long as the stall limit has. Once a cancel request is `after_cancel`
// old (`cancel_is_old`), so has one whose transfer has lasted `after_cancel` longer than its
// allowance: a card that still answers finishes each transfer within that, and is then canceled.
// A card that may carry an unaccepted header is only ever failed by the stall limit: the run
// waits for it to be cleared.
bool is_stuck(const CardLifetime& card, std::chrono::steady_clock::duration busy,
              bool cancel_is_old, const CardWaitLimits& limits) {
  if (busy >= limits.stalled_transfer)
    return true;
  if (card.header() == HeaderState::OnCard || !cancel_is_old)
    return false;
  return busy >= limits.after_cancel + allowance_for_current(*card.watch());
}

// A card left behind once the user canceled is reported canceled: it may yet answer, and its
// thread still holds it.
AppError left_behind_error(const std::filesystem::path& device_path,
                           std::chrono::steady_clock::duration busy, bool canceled,
                           const CardWaitLimits& limits) {
  if (canceled && busy < limits.stalled_transfer) {
    return AppError::flash_canceled("The SD card " + path_text(device_path) +
                                    " is still finishing a write; wait before you pull it out.");
  }
  return stopped_responding(device_path, busy);
}

}  // namespace

void CardEnds::finish(std::size_t card, Status status) {
  {
    MutexLock lock(mutex_);
    if (!results_[card])
      results_[card] = std::move(status);
  }
  changed_.notify_all();
}

std::vector<Status> CardEnds::await(
    const std::vector<std::filesystem::path>& device_paths,
    const std::vector<std::shared_ptr<CardLifetime>>& cards, const CancelFlag& cancel,
    const CardWaitLimits& limits,
    const std::function<void(std::size_t, const AppError&)>& left_behind) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> cancel_seen;
  MutexLock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    const bool cancel_is_old = cancel_seen && now - *cancel_seen >= limits.after_cancel;
    bool waiting = false;
    std::vector<std::pair<std::size_t, AppError>> given_up;
    for (std::size_t card = 0; card < results_.size(); ++card) {
      if (results_[card])
        continue;
      // Read before the header state, which the card sets before its header's first transfer.
      const auto busy = cards[card]->watch()->busy_for();
      if (!busy || !is_stuck(*cards[card], *busy, cancel_is_old, limits)) {
        waiting = true;
        continue;
      }
      AppError stuck = left_behind_error(device_paths[card], *busy, cancel_is_old, limits);
      if (cards[card]->header() == HeaderState::OnCard)
        stuck = with_header_left(stuck, std::nullopt);
      given_up.emplace_back(card, stuck);
      results_[card] = fail(std::move(stuck));
      cards[card]->give_up();
      left_a_card_behind_ = true;
    }
    if (left_behind && !given_up.empty()) {
      lock.unlock();
      for (const auto& [card, error] : given_up)
        left_behind(card, error);
      lock.lock();
    }
    if (!waiting)
      break;
    if (!cancel_seen && cancel.is_requested())
      cancel_seen = now;
    changed_.wait_for(lock, kStopPollInterval);
  }
  std::vector<Status> results;
  results.reserve(results_.size());
  for (const auto& result : results_)
    results.push_back(*result);
  return results;
}

bool CardEnds::has_ended(std::size_t card) const {
  MutexLock lock(mutex_);
  return results_[card].has_value();
}

bool CardEnds::left_a_card_behind() const {
  MutexLock lock(mutex_);
  return left_a_card_behind_;
}

}  // namespace varnok
