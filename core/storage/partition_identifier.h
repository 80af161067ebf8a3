#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// A partition of a Windows disk, written as disk number ":" partition number (2:1).
struct WindowsPartitionAddress {
  std::uint32_t disk_number = 0;
  std::uint32_t partition_number = 0;

  bool operator==(const WindowsPartitionAddress&) const = default;
};

std::string partition_identifier_text(WindowsPartitionAddress address);
Result<WindowsPartitionAddress> parse_partition_identifier(std::string_view identifier);

}  // namespace varnok
