#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/app/record_fields.h"

namespace varnok {

// One partition as the partition-listing script prints it; FileSystem is null without a volume.
struct WindowsPartition {
  std::uint32_t partition_number = 0;
  std::optional<std::string> file_system;
};

template <>
struct RecordFields<WindowsPartition> {
  static constexpr auto fields =
      std::tuple{field("PartitionNumber", &WindowsPartition::partition_number),
                 field("FileSystem", &WindowsPartition::file_system)};
};

}  // namespace varnok
