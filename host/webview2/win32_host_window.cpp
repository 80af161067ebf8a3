/*
 * Turns the page's window requests into Win32 calls. The title and sizes are read or set on the
 * window handle at once, while dialogs and links are packed with copies of their arguments and
 * queued through post_to_main_. Dialogs go through post_dialog, which runs them, lets them hand
 * their result to the caller's callback and then gives the focus back. A queued dialog holds this
 * object by pointer, so the object has to outlive it.
 */
#include "host/webview2/win32_host_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <vector>

#include "host/common/file_filters.h"
#include "host/webview2/confirm_dialog.h"
#include "host/webview2/desktop_shell.h"
#include "host/webview2/dpi.h"
#include "host/webview2/wide_text.h"
#include "platform/windows/desktop_user.h"

namespace varnok::host {
namespace {

constexpr const wchar_t* kAppTitle = L"Varnok Flasher";

Json size_json(LONG width, LONG height) {
  return Json{{"width", width}, {"height", height}};
}

// "Images\0*.img;*.gz\0All files\0*.*\0\0" as the open-file dialog reads it.
std::wstring filter_list(const OpenFileCall& call) {
  // Each name and each pattern ends with its own NUL, and one more NUL closes the list. The NULs
  // are appended as characters because appending L"\0" as a string would add nothing.
  std::wstring list;
  for (const FileFilter& filter : call.filters) {
    list += to_wide(filter.name);
    list += L'\0';
    list += to_wide(windows_filter_spec(filter.extensions));
    list += L'\0';
  }
  list += L'\0';
  return list;
}

std::optional<std::string> run_open_file(HWND owner, const OpenFileCall& call) {
  // The zeroed first character tells the dialog that no file name is preselected; the same buffer
  // receives the chosen path.
  std::vector<wchar_t> path(32768, L'\0');
  const std::wstring filters = filter_list(call);
  // Where downloaded images land: the Downloads of the desktop's user, also when elevated as
  // another account.
  const auto downloads = windows::desktop_user_folder(FOLDERID_Downloads);
  const std::wstring start_folder = downloads ? downloads->wstring() : std::wstring();
  // The structure keeps bare pointers into path, filters and start_folder, so these locals must
  // live until the dialog returns.
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = call.filters.empty() ? nullptr : filters.c_str();
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrInitialDir = start_folder.empty() ? nullptr : start_folder.c_str();
  dialog.Flags =
      OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  // False stands for a cancelled dialog as well as a failed one; both reach the page as no file.
  if (!GetOpenFileNameW(&dialog))
    return std::nullopt;
  return to_utf8(path.data());
}

}  // namespace

void Win32HostWindow::set_title(const std::string& title) {
  SetWindowTextW(window_, to_wide(title).c_str());
}

Json Win32HostWindow::inner_size() {
  RECT client{};
  GetClientRect(window_, &client);
  return size_json(client.right - client.left, client.bottom - client.top);
}

Json Win32HostWindow::outer_size() {
  RECT outer{};
  GetWindowRect(window_, &outer);
  return size_json(outer.right - outer.left, outer.bottom - outer.top);
}

double Win32HostWindow::scale_factor() {
  // The cast comes before the division to keep the fraction: 144 dpi gives 144 / 96 = 1.5, where
  // whole numbers would give 1.
  return static_cast<double>(window_dpi(window_)) / USER_DEFAULT_SCREEN_DPI;
}

Json Win32HostWindow::current_monitor() {
  // A window that touches no monitor yields null here instead of the nearest one, and the answer
  // is then a JSON null.
  HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONULL);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
    return nullptr;
  // The work area leaves out the taskbar: a 1920x1080 screen with a 48 pixel bar at the bottom
  // gives 1920x1032.
  return Json{{"workArea", size_json(info.rcWork.right - info.rcWork.left,
                                     info.rcWork.bottom - info.rcWork.top)}};
}

void Win32HostWindow::set_inner_size(LogicalSize size) {
  const UINT dpi = window_dpi(window_);
  // The page asks in logical pixels: 800x600 at 144 dpi becomes a client area of 1200x900. The
  // frame for the window's current styles is then added, since SetWindowPos takes the outer size.
  const SIZE client{MulDiv(size.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
                    MulDiv(size.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  const SIZE outer =
      outer_size_for(client, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)),
                     static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)), dpi);
  SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32HostWindow::post_dialog(std::function<void()> dialog) {
  // refocus_ is read when the task runs, after the dialog's answer has been delivered, so a
  // callback set after queueing still counts.
  post_to_main_([dialog = std::move(dialog), this] {
    dialog();
    if (refocus_)
      refocus_();
  });
}

void Win32HostWindow::confirm(const ConfirmCall& call, std::function<void(bool)> answer) {
  post_dialog([owner = window_, call, answer = std::move(answer)] {
    answer(run_confirm_dialog(owner, call));
  });
}

void Win32HostWindow::open_file(const OpenFileCall& call,
                                std::function<void(std::optional<std::string>)> answer) {
  post_dialog(
      [owner = window_, call, answer = std::move(answer)] { answer(run_open_file(owner, call)); });
}

void Win32HostWindow::message_box(const std::string& message, std::function<void()> done) {
  post_dialog([owner = window_, text = to_wide(message), done = std::move(done)] {
    MessageBoxW(owner, text.c_str(), kAppTitle, MB_OK | MB_ICONINFORMATION);
    done();
  });
}

void Win32HostWindow::ask_box(const std::string& message, std::function<void(bool)> answer) {
  post_dialog([owner = window_, text = to_wide(message), answer = std::move(answer)] {
    // Cancel, Escape and a box that could not be shown all answer false.
    answer(MessageBoxW(owner, text.c_str(), kAppTitle, MB_OKCANCEL | MB_ICONQUESTION) == IDOK);
  });
}

// The shell may take its time to start the handler: it runs from the message loop, not inside
// the web view's message event, and the page is answered at once.
CommandAnswer Win32HostWindow::open_link(const std::string& url) {
  post_to_main_([owner = window_, address = to_wide(url)] {
    // Elevated, the link would open in a browser running as the administrator.
    if (windows::process_is_elevated() && open_through_desktop_shell(address))
      return;
    ShellExecuteW(owner, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  });
  return Json(nullptr);
}

}  // namespace varnok::host
