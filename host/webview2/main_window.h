#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  // Called with the new client area whenever it changes.
  void on_resize(std::function<void(RECT client)> resized) { resized_ = std::move(resized); }
  // Runs `task` on the main thread from its message loop; safe from any thread. Work posted
  // after the window is gone is dropped.
  void post(std::function<void()> task);

 private:
  MainWindow() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void place_on_monitor();
  void run_posted();

  HWND window_ = nullptr;
  std::function<void(RECT)> resized_;
  std::mutex tasks_lock_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace varnok::host
