#include "host/webview2/flash_close_guard.h"

#include "host/webview2/confirm_dialog.h"

namespace varnok::host {
namespace {

// How often a window told to stop the flash looks whether it has ended.
constexpr UINT kFlashEndPollMs = 100;
constexpr DWORD kSessionEndPollMs = 50;

}  // namespace

FlashCloseGuard::FlashCloseGuard(MainWindow& window, RunningFlash flash)
    : window_(window), flash_(std::move(flash)) {
  window_.on_close_request([this] { close_requested(); });
  window_.on_session_query([this] { return !flash_.running(); });
  window_.on_session_end([this] { session_ending(); });
}

FlashCloseGuard::~FlashCloseGuard() {
  window_.on_close_request(nullptr);
  window_.on_session_query(nullptr);
  window_.on_session_end(nullptr);
}

void FlashCloseGuard::close_requested() {
  // Asked already, or already waiting for the stopped flash: one question is enough.
  if (asking_ || closing_)
    return;
  if (flash_.running()) {
    asking_ = true;
    const bool stop = run_confirm_dialog(
        window_.handle(), {kQuestion, "Varnok Flasher", "warning", kStopLabel, kKeepLabel});
    asking_ = false;
    if (!stop)
      return;
    flash_.stop();
  }
  closing_ = true;
  close_once_flash_ended();
}

// The process ends with the window, and a flash ended by force could be in the middle of
// writing the header; a stopped flash gets to its cancel point first.
void FlashCloseGuard::close_once_flash_ended() {
  if (flash_.running()) {
    window_.post_after(kFlashEndPollMs, [this] { close_once_flash_ended(); });
    return;
  }
  window_.close();
}

// The system ends the process once this returns, so the wait is here and not on a timer.
void FlashCloseGuard::session_ending() {
  if (!flash_.running())
    return;
  flash_.stop();
  for (DWORD waited = 0; flash_.running() && waited < kSessionEndWaitMs;
       waited += kSessionEndPollMs)
    Sleep(kSessionEndPollMs);
}

}  // namespace varnok::host
