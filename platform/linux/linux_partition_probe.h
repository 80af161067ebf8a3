#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "platform/linux/linux_block_ioctls.h"

namespace varnok {

// A partition as the disk's own partition table describes it, with the file system found inside.
// Read from the disk itself, so it works whether or not the kernel made partition devices.
struct ProbedPartition {
  std::uint32_t number = 0;
  std::uint64_t offset_bytes = 0;
  std::uint64_t size_bytes = 0;
  std::string fs_type;  // libblkid's name ("vfat", "ext4"), empty when none was recognised

  bool operator==(const ProbedPartition&) const = default;
};

// The partitions of the disk at `disk_path`; none when it carries no partition table. A disk that
// cannot be opened or read is an Io error.
Result<std::vector<ProbedPartition>> probe_partitions(
    const std::filesystem::path& disk_path, const std::optional<MediumPin>& pin = std::nullopt);

}  // namespace varnok
