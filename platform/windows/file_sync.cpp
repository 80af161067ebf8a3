/*
 * Opens an existing file, has Windows flush its cached data, and turns a failure into an AppError
 * carrying the system's message.
 */
#include "platform/file_sync.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app_error.h"
#include "core/app/utf8.h"

namespace varnok {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

AppError last_os_error() {
  // Read first, because FormatMessageW may overwrite the thread's last error.
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring description = text != nullptr ? text : L"";
  if (text != nullptr)
    LocalFree(text);
  return AppError::io(
      IoError::from_os(static_cast<int>(code), IoKind::Other,
                       std::string(trim_whitespace(wide_to_utf8_lossy(description)))));
}

}  // namespace

// Writes a file's data through to its storage device.
Status sync_file_to_storage(const std::filesystem::path& path) {
  // FlushFileBuffers needs write access, though nothing is written here. OPEN_EXISTING makes a
  // missing file an error instead of creating it.
  const HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure is INVALID_HANDLE_VALUE, not null, so it is checked before UniqueHandle, which would
  // try to close it.
  if (opened == INVALID_HANDLE_VALUE)
    return fail(last_os_error());
  const UniqueHandle file(opened);
  if (!FlushFileBuffers(file.get()))
    return fail(last_os_error());
  return {};
}

}  // namespace varnok
