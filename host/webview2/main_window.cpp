/*
 * Creates the program's top-level window and turns its messages into calls of the callbacks its
 * owner has set. The object's pointer travels through CreateWindowExW into the window's user data,
 * where the window procedure finds it for each message until WM_DESTROY clears it. Work comes in
 * by two routes: a locked queue that other threads may fill, announced by a posted message, and
 * one-shot timers that belong to the main thread and take no lock. WM_DESTROY shuts both before it
 * ends the message loop.
 */
#include "host/webview2/main_window.h"

#include <algorithm>

#include "host/common/window_geometry.h"
#include "host/webview2/dpi.h"
#include "platform/windows/system_library.h"

namespace varnok::host {
namespace {

constexpr const wchar_t* kWindowClass = L"VarnokFlasherWindow";
constexpr const wchar_t* kWindowTitle = L"Varnok Flasher";
constexpr COLORREF kCanvas = RGB(0x17, 0x1a, 0x1f);
constexpr COLORREF kMuted = RGB(0xa8, 0xaa, 0xad);
constexpr UINT kRunPosted = WM_APP + 1;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;
constexpr int kIconResource = 1;
// DWMWA_USE_IMMERSIVE_DARK_MODE, missing from older SDK headers.
constexpr DWORD kDarkTitleBar = 20;

// A dark title bar where the system offers one.
void use_dark_title_bar(HWND window) {
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  const windows::SystemLibrary dwm(L"dwmapi.dll");
  if (const auto set = dwm.find<SetAttribute>("DwmSetWindowAttribute")) {
    const BOOL dark = TRUE;
    set(window, kDarkTitleBar, &dark, sizeof(dark));
  }
}

// USER_DEFAULT_SCREEN_DPI is 96, so 420 logical pixels at 144 dpi become 420 * 144 / 96 = 630.
// MulDiv rounds to the nearest and keeps the product in 64 bits.
int to_physical(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

SIZE physical(LogicalSize size, UINT dpi) {
  return SIZE{to_physical(size.width, dpi), to_physical(size.height, dpi)};
}

HICON load_icon(HINSTANCE instance, int metric_x, int metric_y) {
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                       GetSystemMetrics(metric_x), GetSystemMetrics(metric_y),
                                       LR_DEFAULTCOLOR));
}

bool register_class(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  // Registering a name twice fails, so a class that already exists counts as success.
  if (GetClassInfoExW(instance, kWindowClass, &window_class))
    return true;
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  // The canvas colour shows until the page has drawn.
  window_class.hbrBackground = CreateSolidBrush(kCanvas);
  window_class.hIcon = load_icon(instance, SM_CXICON, SM_CYICON);
  window_class.hIconSm = load_icon(instance, SM_CXSMICON, SM_CYSMICON);
  window_class.lpszClassName = kWindowClass;
  return RegisterClassExW(&window_class) != 0;
}

}  // namespace

tl::expected<std::unique_ptr<MainWindow>, DWORD> MainWindow::create(HINSTANCE instance) {
  if (!register_class(instance, procedure))
    return tl::unexpected(GetLastError());
  // The constructor is private, out of reach of std::make_unique. The object must exist before
  // CreateWindowExW, which sends WM_NCCREATE with its pointer before returning.
  std::unique_ptr<MainWindow> made(new MainWindow());
  HWND window =
      CreateWindowExW(kExStyle, kWindowClass, kWindowTitle, kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, made.get());
  if (window == nullptr)
    return tl::unexpected(GetLastError());
  // Set without the lock because no other thread can know the object yet; until now post() drops
  // its tasks.
  made->open_ = true;
  use_dark_title_bar(window);
  made->place_on_monitor();
  return made;
}

// With the user data cleared first, WM_DESTROY goes to the default procedure: a half-destroyed
// object gets no callback, and no quit message is posted.
MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void MainWindow::show() {
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
}

// Skips WM_CLOSE, so the close request callback is not asked. WM_DESTROY is handled before
// DestroyWindow returns, which leaves `window_` null and a second call without effect.
void MainWindow::close() {
  if (window_ != nullptr)
    DestroyWindow(window_);
}

void MainWindow::set_status(std::wstring text) {
  status_ = std::move(text);
  InvalidateRect(window_, nullptr, TRUE);
}

void MainWindow::paint() {
  PAINTSTRUCT paint{};
  // Needed even without a status text: BeginPaint validates the update region, and WM_PAINT would
  // otherwise keep coming.
  HDC context = BeginPaint(window_, &paint);
  if (!status_.empty()) {
    RECT area{};
    GetClientRect(window_, &area);
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, kMuted);
    const HGDIOBJ font = SelectObject(context, GetStockObject(DEFAULT_GUI_FONT));
    DrawTextW(context, status_.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(context, font);
  }
  EndPaint(window_, &paint);
}

void MainWindow::place_on_monitor() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT work = monitor.rcWork;
  const UINT dpi = window_dpi(window_);
  // An empty inner size yields the frame alone. If it took 40 of 1040 pixels of height at 120 dpi,
  // the room would be 1000 * 96 / 120 = 800 logical pixels.
  const SIZE frame = outer_size_for(SIZE{0, 0}, kStyle, kExStyle, dpi);
  // The whole window, frame included, fits the work area.
  const LogicalSize room{MulDiv(work.right - work.left - frame.cx, USER_DEFAULT_SCREEN_DPI, dpi),
                         MulDiv(work.bottom - work.top - frame.cy, USER_DEFAULT_SCREEN_DPI, dpi)};
  const SIZE outer = outer_size_for(physical(initial_inner_size(room), dpi), kStyle, kExStyle, dpi);
  // The floor of 0 keeps the left and top edges inside the work area even if the window is larger
  // than it.
  const int left = work.left + std::max(0L, (work.right - work.left - outer.cx) / 2);
  const int top = work.top + std::max(0L, (work.bottom - work.top - outer.cy) / 2);
  SetWindowPos(window_, nullptr, left, top, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::post(std::function<void()> task) {
  // Held through PostMessageW: WM_DESTROY needs this lock to clear `open_` and resets `window_`
  // only later, so a task accepted here still has a valid window to post to.
  std::lock_guard lock(tasks_lock_);
  if (!open_)
    return;
  tasks_.push_back(std::move(task));
  PostMessageW(window_, kRunPosted, 0, 0);
}

void MainWindow::post_after(UINT delay_ms, std::function<void()> task) {
  if (window_ == nullptr)
    return;
  // A fresh id for each task, since SetTimer with an id in use would replace that timer.
  const UINT_PTR id = next_timer_++;
  timers_.emplace(id, std::move(task));
  SetTimer(window_, id, delay_ms, nullptr);
}

void MainWindow::run_timer(UINT_PTR id) {
  // A Win32 timer repeats until killed; this makes it fire once.
  KillTimer(window_, id);
  const auto found = timers_.find(id);
  if (found == timers_.end())
    return;
  // Moved out and erased before it runs, so the task may call post_after() or destroy the window,
  // which clears `timers_`, without destroying itself.
  const std::function<void()> task = std::move(found->second);
  timers_.erase(found);
  task();
}

// One message drains the whole queue, so later ones may find it empty. Each task runs outside the
// lock, because post() from within it would otherwise deadlock.
void MainWindow::run_posted() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_lock_);
      if (tasks_.empty())
        return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE, such as the first WM_GETMINMAXINFO, have no object yet.
  if (self == nullptr)
    return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      const SIZE least = outer_size_for(physical(kMinimumInnerSize, window_dpi(window_)), kStyle,
                                        kExStyle, window_dpi(window_));
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // The system's rectangle is already scaled for the new DPI.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (resized_) {
        RECT client{};
        GetClientRect(window_, &client);
        resized_(client);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (moved_)
        moved_();
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_ACTIVATE: {
      // The default procedure runs first because it gives this window the keyboard focus, which
      // would undo a callback that had passed it on.
      const LRESULT result = DefWindowProcW(window_, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && focused_)
        focused_();
      return result;
    }
    case WM_SETFOCUS:
      if (focused_)
        focused_();
      return 0;
    case WM_CLOSE:
      if (!close_requested_)
        return DefWindowProcW(window_, message, wparam, lparam);
      close_requested_();
      return 0;
    case WM_QUERYENDSESSION:
      // The conditional binds last: an unset callback gives TRUE without being called.
      return !session_query_ || session_query_() ? TRUE : FALSE;
    case WM_ENDSESSION:
      // FALSE in `wparam` means the session goes on after all.
      if (wparam != FALSE && session_end_)
        session_end_();
      return 0;
    case WM_TIMER:
      run_timer(static_cast<UINT_PTR>(wparam));
      return 0;
    case WM_PAINT:
      paint();
      return 0;
    case kRunPosted:
      run_posted();
      return 0;
    case WM_DESTROY: {
      {
        std::lock_guard lock(tasks_lock_);
        open_ = false;
        tasks_.clear();
      }
      timers_.clear();
      // Runs while `window_` is still valid and the child windows still exist.
      if (destroying_)
        destroying_();
      // Later messages (WM_NCDESTROY) go straight to the default procedure.
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace varnok::host
