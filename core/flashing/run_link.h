#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"

namespace varnok {

// What the threads of a write-and-verify run reach outside it: the cancel flag and each card's
// event sink. The run cuts the link before it returns to its caller, so a card thread it had to
// leave behind (one stuck in a transfer the system never returns from) never touches the
// caller's objects again: from then on it sees a cancel request and sends no event.
class RunLink {
 public:
  RunLink(const CancelFlag& cancel, std::vector<EventSink*> card_events)
      : cancel_(&cancel), card_events_(std::move(card_events)) {}
  RunLink(const RunLink&) = delete;
  RunLink& operator=(const RunLink&) = delete;

  bool canceled() const;
  // A cancel point of the flash job.
  Status cancel_point() const;
  // Sent outside the link's lock: a slow sink holds up only the card whose event it takes, never
  // another card's cancel check or event.
  void progress(std::size_t card, const char* phase, const char* message, std::uint64_t done,
                std::uint64_t total);
  // Waits for the events being sent, then lets none through.
  void cut();

 private:
  mutable std::mutex mutex_;
  std::condition_variable sent_;
  const CancelFlag* cancel_;
  std::vector<EventSink*> card_events_;
  std::size_t sending_ = 0;
};

// Cuts the link once the wait it guards is over, however that ends.
class CutOnExit {
 public:
  explicit CutOnExit(RunLink& link) : link_(link) {}
  ~CutOnExit() { link_.cut(); }
  CutOnExit(const CutOnExit&) = delete;
  CutOnExit& operator=(const CutOnExit&) = delete;

 private:
  RunLink& link_;
};

}  // namespace varnok
