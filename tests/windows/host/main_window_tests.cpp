#include <gtest/gtest.h>

#include <cstdlib>

#include "host/common/window_geometry.h"
#include "host/webview2/dpi.h"
#include "host/webview2/main_window.h"
#include "host/webview2/win32_host_window.h"

namespace varnok::host {
namespace {

int physical(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

RECT work_area_of(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  return monitor.rcWork;
}

SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return SIZE{client.right, client.bottom};
}

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MainWindow::create(GetModuleHandleW(nullptr));
    ASSERT_TRUE(made.has_value()) << "error " << made.error();
    window = std::move(*made);
    dpi = window_dpi(window->handle());
  }
  std::unique_ptr<MainWindow> window;
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
};

TEST_F(Win32Window, OpensAtItsSizeCentredOnTheWorkArea) {
  const RECT work = work_area_of(window->handle());
  const LogicalSize room{MulDiv(work.right - work.left, USER_DEFAULT_SCREEN_DPI, dpi),
                         MulDiv(work.bottom - work.top, USER_DEFAULT_SCREEN_DPI, dpi)};
  ASSERT_GE(room.height, 760) << "the screen is too low for this check";
  const SIZE client = client_size(window->handle());
  EXPECT_EQ(client.cx, physical(600, dpi));
  EXPECT_EQ(client.cy, physical(660, dpi));

  RECT outer{};
  GetWindowRect(window->handle(), &outer);
  EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
}

TEST_F(Win32Window, CannotBeMadeSmallerThanTheForm) {
  SetWindowPos(window->handle(), nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
  const SIZE client = client_size(window->handle());
  EXPECT_GE(client.cx, physical(420, dpi));
  EXPECT_GE(client.cy, physical(520, dpi));

  MINMAXINFO limits{};
  SendMessageW(window->handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const SIZE least =
      outer_size_for(SIZE{physical(420, dpi), physical(520, dpi)}, WS_OVERLAPPEDWINDOW, 0, dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, least.cx);
  EXPECT_EQ(limits.ptMinTrackSize.y, least.cy);
}

TEST_F(Win32Window, AnswersThePagesWindowOperations) {
  Win32HostWindow host(window->handle(), [](std::function<void()> task) { task(); });
  // Other than the opening size, and low enough to fit the work area of a fresh wine desktop.
  host.set_inner_size(LogicalSize{640, 700});
  EXPECT_EQ(host.inner_size(),
            (Json{{"width", physical(640, dpi)}, {"height", physical(700, dpi)}}));
  RECT outer{};
  GetWindowRect(window->handle(), &outer);
  EXPECT_EQ(host.outer_size(),
            (Json{{"width", outer.right - outer.left}, {"height", outer.bottom - outer.top}}));
  EXPECT_DOUBLE_EQ(host.scale_factor(), static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI);
  const RECT work = work_area_of(window->handle());
  EXPECT_EQ(host.current_monitor(),
            (Json{{"workArea",
                   {{"width", work.right - work.left}, {"height", work.bottom - work.top}}}}));

  host.set_title("Varnok Flasher v1.2.1");
  wchar_t title[64] = {};
  GetWindowTextW(window->handle(), title, 64);
  EXPECT_STREQ(title, L"Varnok Flasher v1.2.1");
}

TEST_F(Win32Window, RunsWorkPostedFromOtherThreadsInItsMessageLoop) {
  int ran = 0;
  window->post([&ran] {
    ++ran;
    PostQuitMessage(0);
  });
  EXPECT_EQ(ran, 0);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0)
    DispatchMessageW(&message);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace varnok::host
