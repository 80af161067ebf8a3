#include "platform/windows/windows_running_process.h"

// shellapi.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <string>

#include "core/app/utf8.h"
#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t** pointer) const { LocalFree(pointer); }
};

}  // namespace

Result<std::filesystem::path> WindowsRunningProcess::executable_path() {
  // Long paths do not fit MAX_PATH; grow until the name is not cut off.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (length == 0)
      return fail(last_windows_error());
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
  for (int i = 1; i < count; ++i)
    arguments.push_back(wide_to_utf8_lossy(argv.get()[i]));
  return arguments;
}

}  // namespace varnok
