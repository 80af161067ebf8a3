#include "core/flashing/run_link.h"

#include "core/app/flash_progress.h"

namespace varnok {

bool RunLink::canceled() const {
  std::lock_guard lock(mutex_);
  return cancel_ == nullptr || cancel_->is_requested();
}

Status RunLink::cancel_point() const {
  if (canceled())
    return fail(AppError::flash_canceled());
  return {};
}

void RunLink::progress(std::size_t card, const char* phase, const char* message, std::uint64_t done,
                       std::uint64_t total) {
  EventSink* sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (cancel_ == nullptr)
      return;
    sink = card_events_.at(card);
    ++sending_;
  }
  // Counted as sending until the end, so cut() never returns while the sink is in use.
  struct Sent {
    RunLink& link;
    ~Sent() {
      {
        std::lock_guard lock(link.mutex_);
        --link.sending_;
      }
      link.sent_.notify_all();
    }
  } sent{*this};
  emit_flash_progress(*sink, phase, message, done, total);
}

void RunLink::cut() {
  std::unique_lock lock(mutex_);
  cancel_ = nullptr;
  card_events_.clear();
  sent_.wait(lock, [this] { return sending_ == 0; });
}

}  // namespace varnok
