#include "core/app/flash_progress.h"

#include "core/app/progress.h"

namespace varnok {

Status check_flash_canceled(const CancelFlag& flash_cancel) {
  if (flash_cancel.is_requested())
    return fail(AppError::flash_canceled());
  return {};
}

void emit_flash_progress(EventSink& sink, std::string phase, std::string message,
                         std::uint64_t done, std::uint64_t total) noexcept {
  try {
    send_event(sink, FlashProgressEvent{std::move(phase), std::move(message), done, total,
                                        progress_percent(done, total)});
  } catch (...) {
    // Building the event can only fail on memory exhaustion; progress is best effort.
  }
}

}  // namespace varnok
