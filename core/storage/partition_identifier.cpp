/*
 * Converts a partition address to text such as 2:1 and back, answering malformed text with a
 * single invalid-input error.
 */
#include "core/storage/partition_identifier.h"

#include <optional>

#include "core/storage/decimal_number.h"

namespace varnok {

std::string partition_identifier_text(WindowsPartitionAddress address) {
  return std::to_string(address.disk_number) + ":" + std::to_string(address.partition_number);
}

Result<WindowsPartitionAddress> parse_partition_identifier(std::string_view identifier) {
  // For "2:1" the colon is at index 1, which leaves "2" and "1". A missing colon is checked before
  // each cut, because npos + 1 wraps to 0 and would take the whole text as the partition number.
  const std::size_t colon = identifier.find(':');
  // A second colon leaves a piece that is not a number, so it fails below.
  const std::optional<std::uint32_t> disk = colon == std::string_view::npos
                                                ? std::nullopt
                                                : parse_decimal_u32(identifier.substr(0, colon));
  const std::optional<std::uint32_t> partition =
      colon == std::string_view::npos ? std::nullopt
                                      : parse_decimal_u32(identifier.substr(colon + 1));
  if (!disk || !partition)
    return fail(AppError::invalid_input("invalid partition identifier"));
  return WindowsPartitionAddress{*disk, *partition};
}

}  // namespace varnok
