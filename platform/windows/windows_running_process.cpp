/*
 * Answers questions about the running process from the Windows API and starts a program elevated.
 * For an elevated start, the arguments are joined into one quoted UTF-16 line, this process's main
 * window is looked up, and the shell call runs on a short-lived thread whose error code comes back
 * to the caller. Text is UTF-8 on the callers' side and UTF-16 towards Windows.
 */
#include "platform/windows/windows_running_process.h"

// shellapi.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <string>
#include <thread>

#include "core/app/utf8.h"
#include "core/storage/windows_command_line.h"
#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t** pointer) const { LocalFree(pointer); }
};

struct OwnWindow {
  DWORD process;
  HWND window = nullptr;
};

BOOL CALLBACK find_own_window(HWND window, LPARAM data) {
  auto* wanted = reinterpret_cast<OwnWindow*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != wanted->process || !IsWindowVisible(window) ||
      GetWindow(window, GW_OWNER) != nullptr)
    return TRUE;
  wanted->window = window;
  // FALSE ends the enumeration at the first match and makes EnumWindows itself report failure, so
  // own_main_window reads the window field, which stays null when nothing matched.
  return FALSE;
}

// This process's main window: its visible top-level window that no other window owns.
HWND own_main_window() {
  OwnWindow found{GetCurrentProcessId()};
  EnumWindows(find_own_window, reinterpret_cast<LPARAM>(&found));
  return found.window;
}

std::wstring parameters_of(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty())
      line += ' ';
    line += quote_windows_argument(argument);
  }
  const int size = static_cast<int>(line.size());
  // UTF-16 never needs more units than UTF-8 has bytes, so the byte count is a sufficient buffer
  // size. The resize then cuts it to what was written: "é" is two bytes but one unit. With no
  // arguments the conversion returns 0 and the result stays empty.
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  wide.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, line.data(), size, wide.data(), size)));
  return wide;
}

// The shell's verbs need COM in a single-threaded apartment, which the calling worker may not
// have: the call runs on a thread of its own that sets it up.
DWORD run_as_administrator(const std::wstring& file, const std::wstring& parameters,
                           const std::wstring& folder, HWND owner) {
  DWORD error = ERROR_SUCCESS;
  std::thread caller([&] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // The thread ends right after the call, so the shell must finish its work before returning and
    // not leave it to a background thread.
    info.fMask = SEE_MASK_NOASYNC;
    info.hwnd = owner;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
      error = GetLastError();
    // Each successful CoInitializeEx needs its own CoUninitialize; a failed one must not be
    // balanced.
    if (SUCCEEDED(com))
      CoUninitialize();
  });
  // The lambda uses the parameters and error by reference, so the join must come before this
  // function reads error or returns.
  caller.join();
  return error;
}

}  // namespace

Result<std::filesystem::path> WindowsRunningProcess::executable_path() {
  // Long paths do not fit MAX_PATH; grow until the name is not cut off.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (length == 0)
      return fail(last_windows_error());
    // A name that was cut off returns the full capacity, so only a smaller length proves that it
    // fits. The buffer grows 260, 520, 1040 and so on up to 33280, the first size past the limit
    // below, where a further cut-off becomes an error.
    if (length < capacity) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return fail(windows_error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> WindowsRunningProcess::arguments() {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (!argv)
    return arguments;
  // Entry 0 is the program's name, not an argument.
  for (int i = 1; i < count; ++i)
    arguments.push_back(wide_to_utf8_lossy(argv.get()[i]));
  return arguments;
}

Status WindowsRunningProcess::start_elevated(const std::filesystem::path& executable,
                                             const std::vector<std::string>& arguments) {
  const DWORD error = run_as_administrator(executable.wstring(), parameters_of(arguments),
                                           executable.parent_path().wstring(), own_main_window());
  if (error != ERROR_SUCCESS)
    return fail(windows_error(error));
  return {};
}

}  // namespace varnok
