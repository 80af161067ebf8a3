/*
 * Tells the path of the running executable and the id of its process.
 */
#include "platform/process_identity.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnok {

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::nullopt;
    // A path that fits gives its length without the terminator, always below the buffer's size; a
    // cut one gives the size itself, and the buffer grows from 260 to 520, then 1040.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    // Truncated: the path is longer than the buffer.
    buffer.resize(buffer.size() * 2);
  }
}

std::uint64_t current_process_id() {
  return GetCurrentProcessId();
}

}  // namespace varnok
