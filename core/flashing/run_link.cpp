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
  std::lock_guard lock(mutex_);
  if (cancel_ != nullptr)
    emit_flash_progress(*card_events_.at(card), phase, message, done, total);
}

void RunLink::cut() {
  std::lock_guard lock(mutex_);
  cancel_ = nullptr;
  card_events_.clear();
}

}  // namespace varnok
