#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>

namespace varnok::host {

// The one window "Varnok Flasher": dark from its first paint, its icon from the executable, an
// inner size of 600 x 660 logical pixels limited to the work area of its monitor and centred
// there, never smaller than 420 x 520, following the monitor's scale. It also runs work other
// threads hand to the main thread.
class MainWindow {
 public:
  // Creates the window, placed but not yet shown. Fails with the Win32 error.
  static tl::expected<std::unique_ptr<MainWindow>, DWORD> create(HINSTANCE instance);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  HWND handle() const { return window_; }
  void show();
  // A line drawn in the middle of the window until the web view covers it.
  void set_status(std::wstring text);
  // Called with the new client area whenever it changes.
  void on_resize(std::function<void(RECT client)> resized) { resized_ = std::move(resized); }
  // Called when the window moves, so popups of the content open at its new place.
  void on_move(std::function<void()> moved) { moved_ = std::move(moved); }
  // Called when the window becomes active or takes the keyboard focus, so the focus can go on
  // into the content.
  void on_focus(std::function<void()> focused) { focused_ = std::move(focused); }
  // Called while the window is being destroyed, before any of its children goes.
  void on_destroy(std::function<void()> destroying) { destroying_ = std::move(destroying); }
  // Called in place of closing when the user asks the window to close (its X, Alt+F4, the
  // taskbar); the window then goes only through close(). Without it the window closes at once.
  void on_close_request(std::function<void()> asked) { close_requested_ = std::move(asked); }
  // Asked whether the session may end now (a restart, a sign-out); it may when unset.
  void on_session_query(std::function<bool()> may_end) { session_query_ = std::move(may_end); }
  // Called when the session ends after all; the system ends the process soon after it returns.
  void on_session_end(std::function<void()> ending) { session_end_ = std::move(ending); }
  // Closes the window, which ends the message loop.
  void close();
  // Runs `task` on the main thread from its message loop; safe from any thread. Work posted
  // after the window is gone is dropped.
  void post(std::function<void()> task);
  // Runs `task` on the main thread once `delay_ms` have passed, unless the window is gone.
  void post_after(UINT delay_ms, std::function<void()> task);

 private:
  MainWindow() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void place_on_monitor();
  void paint();
  void run_posted();
  void run_timer(UINT_PTR id);

  HWND window_ = nullptr;
  std::wstring status_;
  std::function<void(RECT)> resized_;
  std::function<void()> moved_;
  std::function<void()> focused_;
  std::function<void()> destroying_;
  std::function<void()> close_requested_;
  std::function<bool()> session_query_;
  std::function<void()> session_end_;
  // Guards the queue and whether the window still takes work: other threads post while the main
  // thread may be destroying it.
  std::mutex tasks_lock_;
  bool open_ = false;
  std::deque<std::function<void()>> tasks_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 1;
};

}  // namespace varnok::host
