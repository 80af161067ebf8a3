#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/app/thread_annotations.h"

namespace varnok {

// Hears of a card's end, done or failed, as soon as its thread has ended (or the run gave up on
// it), while the other cards may still run.
using CardFinished = std::function<void(const Status&)>;

// What one card of a run reaches outside it: its event sink, and who hears of its end (none
// when empty).
struct CardLink {
  EventSink* events;
  const CardFinished* ended;
};

// What the threads of a write-and-verify run reach outside it: the cancel flag and each card's
// link. The run cuts the link before it returns to its caller, so a card thread it had to
// leave behind (one stuck in a transfer the system never returns from) never touches the
// caller's objects again: from then on it sees a cancel request and sends no event.
class RunLink {
 public:
  RunLink(const CancelFlag& cancel, std::vector<CardLink> cards)
      : cancel_(&cancel), cards_(std::move(cards)) {}
  RunLink(const RunLink&) = delete;
  RunLink& operator=(const RunLink&) = delete;

  bool canceled() const;
  // A cancel point of the flash job.
  Status cancel_point() const;
  // Sent outside the link's lock: a slow sink holds up only the card whose event it takes, never
  // another card's cancel check or event.
  void progress(std::size_t card, const char* phase, const char* message, std::uint64_t done,
                std::uint64_t total);
  // Any event of the card's, sent the same way.
  void emit(std::size_t card, std::string_view event, std::string payload_json);
  void flash_progress(std::size_t card, const FlashProgressEvent& event,
                      std::optional<EventCard> named);
  // Told outside the link's lock too, and only while the link is whole.
  void ended(std::size_t card, const Status& status);
  // Waits for the events being sent, then lets none through.
  void cut();

 private:
  mutable Mutex mutex_;
  ConditionVariable sent_;
  const CancelFlag* cancel_ GUARDED_BY(mutex_);
  std::vector<CardLink> cards_ GUARDED_BY(mutex_);
  std::size_t sending_ GUARDED_BY(mutex_) = 0;

  // Hands the card's link to `send` unless the link is cut; cut() waits until it has returned.
  template <typename Send>
  void send(std::size_t card, Send&& send);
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
