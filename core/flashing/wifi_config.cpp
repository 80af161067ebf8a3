/*
 * Turns Wi-Fi settings into a small text file on a mounted card. Building the content checks the
 * SSID and yields a string; writing stores the bytes it is handed as they are, through the
 * caller's opener, and reports failures as results.
 */
#include "core/flashing/wifi_config.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/app/utf8.h"

namespace varnok {

bool is_wifi_mode(std::string_view ssid) {
  return !trim_whitespace(ssid).empty();
}

std::string flatten_config_line(std::string_view value) {
  std::string line(value);
  // Byte for byte, so a CR LF pair becomes two spaces.
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

Result<std::string> build_wifi_config(std::string_view ssid, std::string_view password,
                                      const std::optional<std::string>& bssid) {
  if (!is_wifi_mode(ssid))
    return fail(AppError::invalid_input("SSID cannot be empty"));
  // A line break left inside a value would shift the later ones: an SSID of "a\nb" would put "b"
  // where the password belongs.
  return flatten_config_line(ssid) + '\n' + flatten_config_line(password) + '\n' +
         flatten_config_line(bssid.value_or("")) + '\n';
}

Result<std::filesystem::path> write_wifi_config_file(DeviceOpener& files,
                                                     const std::filesystem::path& mount_root,
                                                     std::string_view content) {
  const std::filesystem::path path = mount_root / kWifiConfigFileName;
  auto file = files.open(path, DeviceAccess::ReplaceFile);
  if (!file)
    return fail(AppError::io(file.error()));
  auto remaining = std::as_bytes(std::span(content.data(), content.size()));
  std::uint64_t offset = 0;
  // A write may take only part of the bytes; empty content skips the loop and is just flushed.
  while (!remaining.empty()) {
    const auto written = (*file)->write_at(offset, remaining);
    if (!written) {
      // Nothing has advanced yet, so the same bytes are tried again at the same offset.
      if (written.error().kind() == IoKind::Interrupted)
        continue;
      return fail(AppError::io(written.error()));
    }
    // Without this, a write that takes nothing would repeat forever.
    if (*written == 0) {
      return fail(AppError::io(IoError::custom(IoKind::WriteZero, "failed to write whole buffer")));
    }
    remaining = remaining.subspan(*written);
    offset += *written;
  }
  if (auto flushed = (*file)->flush(); !flushed)
    return fail(AppError::io(flushed.error()));
  return path;
}

}  // namespace varnok
