#include "core/image/file_modification_time.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "core/image/system_io_error.h"

namespace varnok {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01; the system clock counts from 1970.
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
constexpr std::chrono::seconds kFrom1601To1970{11'644'473'600};

}  // namespace

// The mingw standard library's last_write_time goes through _wstat64 and keeps whole seconds;
// the file system keeps 100-nanosecond ticks.
Result<std::filesystem::file_time_type> file_modification_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    return fail(AppError::io(system_io_error(error)));
  }
  const FILETIME& written = attributes.ftLastWriteTime;
  const auto ticks = FileTimeTicks((static_cast<std::int64_t>(written.dwHighDateTime) << 32) |
                                   written.dwLowDateTime);
  const std::chrono::sys_time<std::chrono::nanoseconds> system_time(ticks - kFrom1601To1970);
  return std::chrono::file_clock::from_sys(system_time);
}

}  // namespace varnok
