#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "host/common/window_geometry.h"
#include "host/webview2/dpi.h"
#include "host/webview2/flash_close_guard.h"
#include "host/webview2/main_window.h"
#include "host/webview2/wide_text.h"
#include "host/webview2/win32_host_window.h"
#include "program_under_test.h"

namespace varnok::host {
namespace {

// Scales from 96 dpi and rounds to the nearest pixel: 600 at 144 dpi is 900, and 660 at 120 dpi is
// 825.
int physical(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

RECT work_area_of(HWND window) {
  MONITORINFO monitor{};
  // GetMonitorInfoW refuses the structure unless its size is filled in first.
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  return monitor.rcWork;
}

SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  // A client rectangle starts at 0,0, so its right and bottom edges are the width and height.
  return SIZE{client.right, client.bottom};
}

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MainWindow::create(GetModuleHandleW(nullptr));
    // A fatal failure in SetUp makes googletest skip the test's body, so the tests may use window
    // without a null check.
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
  // Compared in logical units: a work area 1080 pixels high at 144 dpi has room for just 720 and
  // stops the test. The 660 of the client area plus the frame have to fit, or the size checks
  // would fail because of the screen.
  ASSERT_GE(room.height, 760) << "the screen is too low for this check";
  const SIZE client = client_size(window->handle());
  EXPECT_EQ(client.cx, physical(600, dpi));
  EXPECT_EQ(client.cy, physical(660, dpi));

  RECT outer{};
  GetWindowRect(window->handle(), &outer);
  // The free space left and right may differ by one pixel, as an odd rest cannot be halved: 1321
  // pixels split into 660 and 661.
  EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
}

TEST_F(Win32Window, CannotBeMadeSmallerThanTheForm) {
  // Asks for far less than the form needs; the window has to hold its own limit against this.
  SetWindowPos(window->handle(), nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
  const SIZE client = client_size(window->handle());
  EXPECT_GE(client.cx, physical(420, dpi));
  EXPECT_GE(client.cy, physical(520, dpi));

  MINMAXINFO limits{};
  SendMessageW(window->handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The tracking limit is for the whole window with its frame, while the form's 420 by 520 is
  // client area, so the frame is added before they are compared.
  const SIZE least =
      outer_size_for(SIZE{physical(420, dpi), physical(520, dpi)}, WS_OVERLAPPEDWINDOW, 0, dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, least.cx);
  EXPECT_EQ(limits.ptMinTrackSize.y, least.cy);
}

TEST_F(Win32Window, AnswersThePagesWindowOperations) {
  // Runs each task at once instead of posting it, so the operations take effect without a message
  // loop.
  Win32HostWindow host(window->handle(), [](std::function<void()> task) { task(); });
  // Other than the opening size, and low enough to fit the work area of a fresh wine desktop.
  host.set_inner_size(LogicalSize{640, 700});
  EXPECT_EQ(host.inner_size(),
            (Json{{"width", physical(640, dpi)}, {"height", physical(700, dpi)}}));
  RECT outer{};
  GetWindowRect(window->handle(), &outer);
  EXPECT_EQ(host.outer_size(),
            (Json{{"width", outer.right - outer.left}, {"height", outer.bottom - outer.top}}));
  // For example 144 / 96 = 1.5.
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
    // Ends the loop below: GetMessageW returns 0 for the quit message. If the work did not run,
    // the loop would have nothing to stop it.
    PostQuitMessage(0);
  });
  // Still 0 here: post() has to queue the work for the message loop and must not run it inside the
  // call.
  EXPECT_EQ(ran, 0);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0)
    DispatchMessageW(&message);
  EXPECT_EQ(ran, 1);
}

// What the user sees of a dialog, read through the window manager.
struct SeenDialog {
  std::string title;
  std::vector<std::string> buttons;
  std::string default_button;
  std::string text;  // the static texts, one after another
};

BOOL CALLBACK read_control(HWND control, LPARAM data) {
  auto* seen = reinterpret_cast<SeenDialog*>(data);
  wchar_t class_name[64] = {};
  GetClassNameW(control, class_name, 64);
  const std::string label = to_utf8(testing::text_of(control));
  // Hidden buttons are left out because the user does not see them.
  if (std::wstring(class_name) == L"Button" && IsWindowVisible(control)) {
    seen->buttons.push_back(label);
    // The button's type shares its style value with other flags, so it is masked out before it is
    // compared.
    if ((GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      seen->default_button = label;
  } else if (std::wstring(class_name) == L"Static") {
    seen->text += label;
  }
  return TRUE;
}

// Waits for this process's dialog, reads it and presses the button labelled `press`.
// Ends the test's message loop when no dialog shows.
std::future<SeenDialog> press_when_shown(std::string press) {
  return std::async(std::launch::async, [press, loop = GetCurrentThreadId()] {
    SeenDialog seen;
    HWND dialog = nullptr;
    for (int tries = 0; dialog == nullptr && tries < 400; ++tries) {
      dialog = testing::window_of(GetCurrentProcessId(), L"#32770");
      if (dialog == nullptr)
        Sleep(25);
    }
    if (dialog == nullptr) {
      PostThreadMessageW(loop, WM_QUIT, 0, 0);
      return seen;
    }
    seen.title = to_utf8(testing::text_of(dialog));
    EnumChildWindows(dialog, read_control, reinterpret_cast<LPARAM>(&seen));
    testing::press_button(dialog, to_wide(press));
    return seen;
  });
}

// The page's dialogs open from the real window's message loop, show the page's title and labels
// with the harmless choice as the default, answer what was pressed and give the focus back.
TEST_F(Win32Window, DialogsShowTheirTitleAndButtonsAndAnswerThePress) {
  // Tasks go through the window's queue, so a dialog opens from the loop below and not inside the
  // call that asks for it.
  Win32HostWindow host(window->handle(),
                       [this](std::function<void()> task) { window->post(std::move(task)); });
  int refocused = 0;
  host.after_dialog([&refocused] { ++refocused; });
  const ConfirmCall erase{"Everything on the card is erased.", "Flash the card?", "warning",
                          "Flash", "Keep"};
  using Open = std::function<void(std::function<void(std::string)>)>;
  // One dialog and its expected outcome. The callbacks differ in type, so each case turns its
  // answer into a string that one loop can compare.
  struct Case {
    const char* name;
    Open open;
    const char* press;
    SeenDialog expected;
    const char* answer;
  };
  const Case cases[] = {
      {"confirm, pressed OK",
       [&](auto answer) { host.confirm(erase, [answer](bool ok) { answer(ok ? "yes" : "no"); }); },
       "Flash",
       {"Flash the card?", {"Flash", "Keep"}, "Keep", "Everything on the card is erased."},
       "yes"},
      {"confirm, pressed cancel",
       [&](auto answer) { host.confirm(erase, [answer](bool ok) { answer(ok ? "yes" : "no"); }); },
       "Keep",
       {"Flash the card?", {"Flash", "Keep"}, "Keep", "Everything on the card is erased."},
       "no"},
      {"ask",
       [&](auto answer) {
         host.ask_box("Use this image?", [answer](bool ok) { answer(ok ? "yes" : "no"); });
       },
       "Cancel",
       {"Varnok Flasher", {"OK", "Cancel"}, "OK", "Use this image?"},
       "no"},
      {"message",
       [&](auto answer) { host.message_box("The card is ready.", [answer] { answer("done"); }); },
       "OK",
       {"Varnok Flasher", {"OK"}, "OK", "The card is ready."},
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> answered;
    // The helper has to be running before the dialog opens, since the test's thread cannot press
    // anything while the dialog is up.
    std::future<SeenDialog> seen = press_when_shown(c.press);
    c.open([&answered](std::string answer) { answered = std::move(answer); });
    MSG message;
    // Ends with the answer, or with the quit message the helper posts when no dialog appeared.
    while (!answered && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const SeenDialog shown = seen.get();
    EXPECT_EQ(shown.title, c.expected.title);
    EXPECT_EQ(shown.buttons, c.expected.buttons);
    EXPECT_EQ(shown.default_button, c.expected.default_button);
    EXPECT_NE(shown.text.find(c.expected.text), std::string::npos) << shown.text;
    // An answer that never came is an empty optional, which is unequal to any text.
    EXPECT_EQ(answered, c.answer);
  }
  // One return of the focus for each of the four cases.
  EXPECT_EQ(refocused, 4) << "the focus did not go back after each dialog";
}

// A flash the test starts and ends, which counts the stops it was asked for.
struct FakeFlash {
  bool running = true;
  // Ends by itself once it is asked after a stop, as a flash ends at its next cancel point.
  bool ends_after_stop = false;
  int stops = 0;
  int asked_since_stop = 0;

  RunningFlash hooks() {
    return {[this] {
              const bool answer = running;
              if (stops > 0) {
                ++asked_since_stop;
                if (ends_after_stop)
                  running = false;
              }
              return answer;
            },
            [this] { ++stops; }};
  }
};

// Runs the window's message loop until the window is gone.
void run_until_closed() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Closing the window as the user does (the X, Alt+F4 and the taskbar all send WM_CLOSE) while a
// card is written asks first; the harmless answer is the default, and only "Stop" stops the flash,
// whose window goes once the flash has let go of the card.
TEST_F(Win32Window, ClosingDuringAFlashAsksAndGoesOnlyOnceTheStoppedFlashHasEnded) {
  FakeFlash flash;
  const FlashCloseGuard guard(*window, flash.hooks());
  const HWND handle = window->handle();

  std::future<SeenDialog> seen = press_when_shown(FlashCloseGuard::kKeepLabel);
  SendMessageW(handle, WM_CLOSE, 0, 0);
  const SeenDialog kept = seen.get();
  EXPECT_EQ(kept.title, "Varnok Flasher");
  EXPECT_EQ(kept.buttons, (std::vector<std::string>{"Stop", "Keep writing"}));
  EXPECT_EQ(kept.default_button, "Keep writing");
  EXPECT_NE(kept.text.find("A card is being written. Stop and leave the card erased?"),
            std::string::npos)
      << kept.text;
  EXPECT_TRUE(IsWindow(handle)) << "closed although the user kept the flash";
  EXPECT_EQ(flash.stops, 0);

  seen = press_when_shown(FlashCloseGuard::kStopLabel);
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(seen.get().buttons.empty()) << "no question the second time";
  EXPECT_EQ(flash.stops, 1);
  EXPECT_TRUE(IsWindow(handle)) << "closed before the stopped flash had ended";
  // Asked again while it waits: no second question, no second stop.
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_EQ(flash.stops, 1);

  flash.running = false;
  run_until_closed();
  EXPECT_FALSE(IsWindow(handle));
}

TEST_F(Win32Window, ClosesAtOnceWhenNoCardIsWritten) {
  FakeFlash flash;
  flash.running = false;
  const FlashCloseGuard guard(*window, flash.hooks());
  const HWND handle = window->handle();
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(handle)) << "did not close, or asked first";
  EXPECT_EQ(flash.stops, 0);
  run_until_closed();  // takes the quit message the closed window left
}

// A restart or sign-out is held back while a card is written; one that goes on anyway stops the
// flash, and the window answers only once the flash has said it ended, since the system ends the
// process right after.
TEST_F(Win32Window, ASessionEndingDuringAFlashIsHeldBackAndThenWaitsForTheStoppedFlash) {
  struct Case {
    const char* name;
    bool running;
    WPARAM ending;  // WM_ENDSESSION's answer to whether the session really ends
    LRESULT may_end;
    int stops;
  };
  const Case cases[] = {
      {"flashing, the session ends", true, TRUE, FALSE, 1},
      {"flashing, the end was called off", true, FALSE, FALSE, 0},
      {"idle", false, TRUE, TRUE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlash flash;
    flash.running = c.running;
    flash.ends_after_stop = true;
    const FlashCloseGuard guard(*window, flash.hooks());
    EXPECT_EQ(SendMessageW(window->handle(), WM_QUERYENDSESSION, 0, 0), c.may_end);
    SendMessageW(window->handle(), WM_ENDSESSION, c.ending, 0);
    EXPECT_EQ(flash.stops, c.stops);
    if (c.stops > 0) {
      EXPECT_GE(flash.asked_since_stop, 2) << "answered before the flash said it had ended";
      EXPECT_FALSE(flash.running);
    }
  }
}

}  // namespace
}  // namespace varnok::host
