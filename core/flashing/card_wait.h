#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/thread_annotations.h"
#include "core/flashing/card_lifetime.h"

namespace varnok {

// How long a run waits for a card that does not answer.
struct CardWaitLimits {
  // A card that stays this long inside one transfer (or its opening) has stopped responding: the
  // run fails it and stops waiting for it. A slow card finishes a transfer in a second or so, and
  // one that pauses for its own housekeeping within a few more.
  std::chrono::milliseconds stalled_transfer{60'000};
  // Once a cancel request is this old, a card whose transfer has lasted this long plus a few
  // times what the card's own pace so far allows for it is reported stuck and left behind, unless
  // it may carry an unaccepted header. Every card that still answers reaches a cancel point
  // within one transfer and is canceled.
  std::chrono::milliseconds after_cancel{900};
  // How long the cards that have opened wait for the others before the shared reading starts
  // without them.
  std::chrono::milliseconds opening{10'000};
};

// The ends of the cards of one run, each on a thread of its own (see CardLifetime). A card's
// thread reports its own end; a card stuck inside a transfer is ended by the run instead, which
// then stops waiting for it.
class CardEnds {
 public:
  explicit CardEnds(std::size_t cards) : results_(cards) {}
  CardEnds(const CardEnds&) = delete;
  CardEnds& operator=(const CardEnds&) = delete;

  // A card's own end; a card the run already gave up on keeps what the run reported.
  void finish(std::size_t card, Status status);

  // Waits for every card's end. A card that has stayed inside one transfer past `limits` (a
  // tighter limit once a cancel request is old) is failed with an error that names its
  // `device_paths` entry and given up: it stops at its next cancel point, if it ever reaches one.
  // `left_behind` hears of each such card with its error, outside the wait's lock, so the other
  // cards go on meanwhile. The results are in the order of `cards`.
  std::vector<Status> await(
      const std::vector<std::filesystem::path>& device_paths,
      const std::vector<std::shared_ptr<CardLifetime>>& cards, const CancelFlag& cancel,
      const CardWaitLimits& limits,
      const std::function<void(std::size_t, const AppError&)>& left_behind = {});

  // Whether the card's end is in, its own or the run's.
  bool has_ended(std::size_t card) const;

  // Whether the run stopped waiting for a card that had not ended.
  bool left_a_card_behind() const;

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::vector<std::optional<Status>> results_ GUARDED_BY(mutex_);
  bool left_a_card_behind_ GUARDED_BY(mutex_) = false;
};

}  // namespace varnok
