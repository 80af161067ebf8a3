#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// The `device` of a listed target: "PhysicalDrive" and the disk number.
std::string target_device_for_disk(std::uint32_t disk_number);

// Reads the disk number back from a target identifier; accepts surrounding white space, any
// number of leading "\\.\" groups and the lower-case prefix as well.
Result<std::uint32_t> parse_disk_number(std::string_view target_device);

// The raw device path of a target, "\\.\PhysicalDrive" and the disk number.
Result<std::string> physical_drive_path(std::string_view target_device);

}  // namespace varnok
