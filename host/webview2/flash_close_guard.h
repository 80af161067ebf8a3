#pragma once

#include <functional>

#include "host/webview2/main_window.h"

namespace varnok::host {

// The flash jobs as the window's closing sees them. Both are called on the main thread.
struct RunningFlash {
  // Whether a card is being written now.
  std::function<bool()> running;
  // Asks the running flash to stop at its next cancel point and returns at once. A stopped flash
  // leaves its card without the image's header, which is written last.
  std::function<void()> stop;
};

// Keeps a click or a restart from ending a flash without a word. While a card is written:
// closing the window asks first, and a window told to stop the flash goes only once the flash
// has let go of the card; a restart or sign-out is held back (the desktop shows the reason the
// flash set); and a session that ends anyway stops the flash and waits for it before the system
// ends the process. At other times the window closes and the session ends at once. Main thread;
// lives as long as the window.
class FlashCloseGuard {
 public:
  // The question that closing the window asks while a card is written.
  static constexpr const char* kQuestion =
      "A card is being written. Stop and leave the card erased?";
  static constexpr const char* kStopLabel = "Stop";
  static constexpr const char* kKeepLabel = "Keep writing";
  // How long an ending session waits for a stopped flash: a cancel point comes after every
  // transfer, which even a slow card finishes well within this.
  static constexpr unsigned kSessionEndWaitMs = 20000;

  FlashCloseGuard(MainWindow& window, RunningFlash flash);
  // The window closes at once again, and sessions end unasked.
  ~FlashCloseGuard();
  FlashCloseGuard(const FlashCloseGuard&) = delete;
  FlashCloseGuard& operator=(const FlashCloseGuard&) = delete;

 private:
  void close_requested();
  void close_once_flash_ended();
  void session_ending();

  MainWindow& window_;
  RunningFlash flash_;
  bool asking_ = false;
  bool closing_ = false;
};

}  // namespace varnok::host
