/*
 * Turns a Windows error code into an Io error carrying the number, a coarse kind and the system's
 * text. last_windows_error reads the thread's last error, so it has to run before another API call
 * replaces that value.
 */
#include "platform/windows/windows_process_error.h"

#include <string>

#include "core/app/utf8.h"

namespace varnok {
namespace {

IoKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return IoKind::BrokenPipe;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case ERROR_NOT_SUPPORTED:
      return IoKind::Unsupported;
    default:
      return IoKind::Other;
  }
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr)
    return "Unknown error";
  // The length excludes the terminating null. The text is copied before LocalFree releases the
  // system's buffer, and trimming drops the line break that system messages end with.
  std::string message = wide_to_utf8_lossy(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return std::string(trim_whitespace(message));
}

}  // namespace

AppError windows_error(DWORD code) {
  return AppError::io(
      IoError::from_os(static_cast<int>(code), kind_of(code), system_message(code)));
}

AppError last_windows_error() {
  return windows_error(GetLastError());
}

}  // namespace varnok
