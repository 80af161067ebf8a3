#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/app/app_error.h"
#include "platform/linux/linux_partition_probe.h"

namespace varnok {

// libblkid calls every FAT variant (FAT12, FAT16, FAT32) "vfat"; exFAT is "exfat".
bool is_fat_filesystem(std::string_view fs_type);

// The number of the one FAT partition, or InvalidInput when there is none or more than one.
Result<std::uint32_t> single_fat_partition(const std::vector<ProbedPartition>& partitions);

struct FatSearchRetry {
  int max_attempts = 10;
  std::chrono::milliseconds pause{500};
};

// Runs `attempt` until it succeeds, fails with anything but InvalidInput, or has been tried
// `max_attempts` times; the system may need a moment to show a freshly written table.
Result<std::uint32_t> retry_fat_search(const std::function<Result<std::uint32_t>()>& attempt,
                                       const std::function<void(std::chrono::milliseconds)>& sleep,
                                       FatSearchRetry policy = {});

}  // namespace varnok
