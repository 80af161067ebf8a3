#pragma once

#include <cstdint>
#include <filesystem>

#include "core/app/app_error.h"

namespace varnok {

// Thin wrappers over the block-device ioctls the backend needs; each answers errno (0 on success)
// where callers decide which failures matter.
int reread_partition_table(int fd);
int drop_cached_blocks(int fd);
int clear_software_read_only(int fd);
Result<std::uint64_t> block_device_size(int fd, const std::filesystem::path& path);

// Asks the kernel to read the partition table again. A device without partition support (a loop
// device set up without partition scanning) or with partitions still in use keeps its old view;
// that is not an error for a rescan.
Status rescan_partition_table(const std::filesystem::path& path);

}  // namespace varnok
