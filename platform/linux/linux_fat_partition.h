#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/storage/fat_search_retry.h"
#include "platform/linux/linux_partition_probe.h"

namespace varnok {

// libblkid calls every FAT variant (FAT12, FAT16, FAT32) "vfat"; exFAT is "exfat".
bool is_fat_filesystem(std::string_view fs_type);

// The number of the one FAT partition, or InvalidInput when there is none or more than one.
Result<std::uint32_t> single_fat_partition(const std::vector<ProbedPartition>& partitions);

}  // namespace varnok
