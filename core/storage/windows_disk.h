#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/app/record_fields.h"

namespace varnok {

// One disk as the disk-listing script prints it; member names are PowerShell's.
struct WindowsDisk {
  std::uint32_t number = 0;
  std::optional<std::string> friendly_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> bus_type;
  std::optional<bool> is_system;
  std::optional<bool> is_boot;
  std::optional<bool> is_read_only;
  // What names the disk itself rather than its number, which Windows hands on to the next disk.
  std::optional<std::string> unique_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> location_path;
};

template <>
struct RecordFields<WindowsDisk> {
  static constexpr auto fields = std::tuple{field("Number", &WindowsDisk::number),
                                            field("FriendlyName", &WindowsDisk::friendly_name),
                                            field("Size", &WindowsDisk::size),
                                            field("BusType", &WindowsDisk::bus_type),
                                            field("IsSystem", &WindowsDisk::is_system),
                                            field("IsBoot", &WindowsDisk::is_boot),
                                            field("IsReadOnly", &WindowsDisk::is_read_only),
                                            field("UniqueId", &WindowsDisk::unique_id),
                                            field("SerialNumber", &WindowsDisk::serial_number),
                                            field("Path", &WindowsDisk::location_path)};
};

}  // namespace varnok
