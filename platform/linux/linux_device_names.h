#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app/app_error.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// A whole disk by its kernel name ("sdb", "mmcblk0", "loop3"): only letters, digits, "-" and "_",
// so it can never step outside /dev or /sys/block.
Result<std::string> parse_linux_target_device(std::string_view target_device);

// The raw device path of a kernel disk name: "/dev/" + name.
std::filesystem::path linux_raw_device_path(std::string_view disk_name);

struct LinuxPartitionRef {
  std::string disk_name;
  std::uint32_t number = 0;

  bool operator==(const LinuxPartitionRef&) const = default;
};

// Partition identifiers are the disk name, ":" and the partition number, for example "sdb:1".
PartitionId format_linux_partition_id(const LinuxPartitionRef& partition);
Result<LinuxPartitionRef> parse_linux_partition_id(const PartitionId& partition);

}  // namespace varnok
