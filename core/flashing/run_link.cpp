/*
 * Passes events from the card threads to the caller's objects until the run cuts them off. Events
 * and end notices go through send(), which copies the card's link under the lock and calls out
 * without it, while cut() withdraws the links and waits for calls under way.
 */
#include "core/flashing/run_link.h"

#include "core/app/flash_progress.h"

namespace varnok {

bool RunLink::canceled() const {
  MutexLock lock(mutex_);
  return cancel_ == nullptr || cancel_->is_requested();
}

Status RunLink::cancel_point() const {
  if (canceled())
    return fail(AppError::flash_canceled());
  return {};
}

template <typename Send>
void RunLink::send(std::size_t card, Send&& send) {
  CardLink link{};
  {
    MutexLock lock(mutex_);
    if (cancel_ == nullptr)
      return;
    // Copied, since cut() clears the vector while this call may still run. at() throws on an
    // unknown card before anything is counted.
    link = cards_.at(card);
    ++sending_;
  }
  // Counted as sending until the end, so cut() never returns while the link is in use.
  struct Sent {
    RunLink& link;
    ~Sent() {
      {
        MutexLock lock(link.mutex_);
        --link.sending_;
      }
      link.sent_.notify_all();
    }
  } sent{*this};
  send(link);
}

void RunLink::progress(std::size_t card, const char* phase, const char* message, std::uint64_t done,
                       std::uint64_t total) {
  send(card, [&](const CardLink& link) {
    emit_flash_progress(*link.events, phase, message, done, total);
  });
}

void RunLink::emit(std::size_t card, std::string_view event, std::string payload_json) {
  send(card, [&](const CardLink& link) { link.events->emit(event, std::move(payload_json)); });
}

void RunLink::flash_progress(std::size_t card, const FlashProgressEvent& event,
                             std::optional<EventCard> named) {
  send(card, [&](const CardLink& link) { link.events->flash_progress(event, named); });
}

void RunLink::ended(std::size_t card, const Status& status) {
  send(card, [&](const CardLink& link) {
    if (link.ended == nullptr || !*link.ended)
      return;
    try {
      (*link.ended)(status);
    } catch (...) {
      // Best effort, as events are: the run's answer still carries the failure.
    }
  });
}

void RunLink::cut() {
  // With cancel_ null, new sends return early, so the count can only fall. Calling this from
  // inside a sink or `ended` callback would wait forever on that very call.
  MutexLock lock(mutex_);
  cancel_ = nullptr;
  cards_.clear();
  while (sending_ != 0)
    sent_.wait(lock);
}

}  // namespace varnok
