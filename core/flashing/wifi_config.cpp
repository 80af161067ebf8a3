/*
 * Checks the Wi-Fi fields, joins them into a text of three lines and writes that to a file under a
 * mount root. A blank SSID means no Wi-Fi mode: check_wifi_settings() then accepts the fields
 * unseen, while build_wifi_config() refuses them. Building checks neither lengths nor characters,
 * so the check has to come before it.
 */
#include "core/flashing/wifi_config.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "core/app/ascii_text.h"
#include "core/app/utf8.h"

namespace varnok {
namespace {

constexpr std::size_t kMaxSsidBytes = 32;
constexpr std::size_t kMinPassphraseLength = 8;
constexpr std::size_t kMaxPassphraseLength = 63;
constexpr std::size_t kPreSharedKeyDigits = 64;

bool is_printable_ascii(char c) {
  // Bytes of 0x80 and above fail whether char is signed (negative) or unsigned (above 0x7e).
  return c >= 0x20 && c <= 0x7e;
}

// The next code point of UTF-8 text, or nothing where the bytes are not UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // `at` must lie inside the text; it moves on only after a complete sequence.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  // 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
  // leads above 0xf4 would pass U+10FFFF.
  if (lead >= 0x80 && (lead < 0xc2 || lead > 0xf4))
    return std::nullopt;
  if (at + length > text.size())
    return std::nullopt;
  // The shift leaves the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  // For C2 85 the lead gives 2, and (2 << 6) | 5 is 0x85, NEL, which breaks_lines() catches.
  char32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80)
      return std::nullopt;
    code = (code << 6) | (next & 0x3f);
  }
  at += length;
  return code;
}

// C0 and C1 controls (NUL, CR, LF, VT, FF, NEL among them), DEL and the Unicode line and
// paragraph separators: each would end or hide a line for some reader of the file.
bool breaks_lines(char32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

Status check_one_line(std::string_view field, std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const std::optional<char32_t> code = next_code_point(value, at);
    if (!code)
      return fail(AppError::invalid_input(std::string(field) + " is not UTF-8 text"));
    if (breaks_lines(*code)) {
      return fail(AppError::invalid_input(std::string(field) +
                                          " contains a control or line-separator character"));
    }
  }
  return {};
}

bool is_valid_password(std::string_view password) {
  if (password.empty())
    return true;
  // Length alone picks the form: 64 characters must all be hex digits, so a 64-character phrase
  // with a "g" is refused, not tried as a passphrase.
  if (password.size() == kPreSharedKeyDigits)
    return std::all_of(password.begin(), password.end(), is_ascii_hex_digit);
  return password.size() >= kMinPassphraseLength && password.size() <= kMaxPassphraseLength &&
         std::all_of(password.begin(), password.end(), is_printable_ascii);
}

bool is_valid_bssid(std::string_view bssid) {
  if (bssid.empty())
    return true;
  constexpr std::size_t kLength = 17;  // six pairs and five colons
  if (bssid.size() != kLength)
    return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    // Colons belong at indexes 2, 5, 8, 11 and 14, hex digits of either case everywhere else.
    if (i % 3 == 2 ? bssid[i] != ':' : !is_ascii_hex_digit(bssid[i]))
      return false;
  }
  return true;
}

}  // namespace

Status check_wifi_settings(std::string_view ssid, std::string_view password,
                           const std::optional<std::string>& bssid) {
  if (!is_wifi_mode(ssid))
    return {};
  const std::string_view bssid_text = bssid ? std::string_view(*bssid) : std::string_view();
  // All three fields are checked for line breaks before any length or format, so the first failure
  // in this order is the one reported.
  for (const auto& [field, value] : {std::pair{"SSID", ssid}, std::pair{"Wi-Fi password", password},
                                     std::pair{"BSSID", bssid_text}}) {
    if (auto status = check_one_line(field, value); !status)
      return status;
  }
  // Counted in bytes, not characters: 17 letters of two bytes each make 34 and are refused.
  if (ssid.size() > kMaxSsidBytes) {
    return fail(AppError::invalid_input("SSID must be at most 32 bytes long (it has " +
                                        std::to_string(ssid.size()) + ")"));
  }
  if (!is_valid_password(password)) {
    return fail(AppError::invalid_input(
        "Wi-Fi password must be empty, 8 to 63 printable ASCII characters or 64 hex digits"));
  }
  if (!is_valid_bssid(bssid_text)) {
    return fail(
        AppError::invalid_input("BSSID must be empty or six hex pairs such as 01:23:45:67:89:ab"));
  }
  return {};
}

bool is_wifi_mode(std::string_view ssid) {
  // Trimmed only for this test; blanks around a real SSID are kept in the file.
  return !trim_whitespace(ssid).empty();
}

std::string flatten_config_line(std::string_view value) {
  std::string line(value);
  // Each character is replaced by one blank, so CR LF becomes two and the length stays the same.
  // This keeps a field from spilling into the next one's line.
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

Result<std::string> build_wifi_config(std::string_view ssid, std::string_view password,
                                      const std::optional<std::string>& bssid) {
  if (!is_wifi_mode(ssid))
    return fail(AppError::invalid_input("SSID cannot be empty"));
  // An empty password or absent BSSID still gets its own empty line, so each value keeps its
  // position.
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
  // A write may take only part of the bytes: if 15 of 40 are written, the next starts at offset 15
  // with 25 left. An interrupted write is repeated from the same offset.
  while (!remaining.empty()) {
    const auto written = (*file)->write_at(offset, remaining);
    if (!written) {
      if (written.error().kind() == IoKind::Interrupted)
        continue;
      return fail(AppError::io(written.error()));
    }
    // Without this, a device that accepts nothing would keep the loop running forever.
    if (*written == 0) {
      return fail(AppError::io(IoError::custom(IoKind::WriteZero, "failed to write whole buffer")));
    }
    remaining = remaining.subspan(*written);
    offset += *written;
  }
  // The path is returned only once the flush has succeeded, so an error reported this late still
  // fails the call.
  if (auto flushed = (*file)->flush(); !flushed)
    return fail(AppError::io(flushed.error()));
  return path;
}

}  // namespace varnok
