/*
 * Converts between disk numbers and the names built from them. Parsing strips the accepted
 * prefixes until only the number is left, and the raw path is built anew from that number, so
 * different spellings of one disk give the same path.
 */
#include "core/storage/target_identifier.h"

#include "core/app/utf8.h"
#include "core/storage/decimal_number.h"

namespace varnok {
namespace {

constexpr std::string_view kDevicePrefix = "PhysicalDrive";
constexpr std::string_view kLowerDevicePrefix = "physicaldrive";
constexpr std::string_view kRawPathPrefix = "\\\\.\\";

bool remove_prefix(std::string_view& text, std::string_view prefix) {
  // On a mismatch the text stays untouched, so the caller can try another prefix on it.
  if (!text.starts_with(prefix))
    return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string target_device_for_disk(std::uint32_t disk_number) {
  return std::string(kDevicePrefix) + std::to_string(disk_number);
}

Result<std::uint32_t> parse_disk_number(std::string_view target_device) {
  std::string_view text = trim_whitespace(target_device);
  while (remove_prefix(text, kRawPathPrefix)) {
  }
  // Only these two spellings pass: "\\.\physicaldrive3" leaves "3" to parse, while
  // "PHYSICALDRIVE3" is refused.
  if (!remove_prefix(text, kDevicePrefix) && !remove_prefix(text, kLowerDevicePrefix))
    return fail(AppError::invalid_input("invalid Windows target device identifier"));
  const std::optional<std::uint32_t> number = parse_decimal_u32(text);
  if (!number)
    return fail(AppError::invalid_input("invalid Windows disk number"));
  return *number;
}

Result<std::string> physical_drive_path(std::string_view target_device) {
  // The lambda runs only for a parsed number; a parse error passes through unchanged.
  return parse_disk_number(target_device).map([](std::uint32_t number) {
    return std::string(kRawPathPrefix) + target_device_for_disk(number);
  });
}

}  // namespace varnok
