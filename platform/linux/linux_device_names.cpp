/*
 * Checks text that names disks and partitions before it becomes a device path or a partition
 * reference. Disk names and the disk part of partition identifiers pass the same character test,
 * so both accept the same names. Building a path does no checking, so its argument must already
 * have been parsed.
 */
#include "platform/linux/linux_device_names.h"

#include <charconv>

namespace varnok {
namespace {

bool is_kernel_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_kernel_disk_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    if (!is_kernel_name_character(c))
      return false;
  }
  return true;
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
bool parse_u32(std::string_view text, std::uint32_t& value) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return false;
  // Parsing stops at the first non-digit, so the end check rejects "1x"; 4294967296 fails as out
  // of range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::string> parse_linux_target_device(std::string_view target_device) {
  if (!is_kernel_disk_name(target_device))
    return fail(AppError::invalid_input("invalid Linux target device identifier"));
  return std::string(target_device);
}

std::filesystem::path linux_raw_device_path(std::string_view disk_name) {
  return std::filesystem::path("/dev") / std::string(disk_name);
}

PartitionId format_linux_partition_id(const LinuxPartitionRef& partition) {
  return PartitionId{partition.disk_name + ":" + std::to_string(partition.number)};
}

Result<LinuxPartitionRef> parse_linux_partition_id(const PartitionId& partition) {
  const std::string_view text = partition.text;
  const std::size_t colon = text.find(':');
  LinuxPartitionRef parsed;
  // The missing colon is tested first, because npos + 1 wraps to 0 and the whole text would be
  // read as the number. A second colon, as in "sdb:1:2", lands in the number and fails there.
  if (colon == std::string_view::npos || !is_kernel_disk_name(text.substr(0, colon)) ||
      !parse_u32(text.substr(colon + 1), parsed.number)) {
    return fail(AppError::invalid_input("invalid partition identifier"));
  }
  parsed.disk_name = std::string(text.substr(0, colon));
  return parsed;
}

}  // namespace varnok
