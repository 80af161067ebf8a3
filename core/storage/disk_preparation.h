#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/storage/command_runner.h"
#include "core/storage/fat_search_retry.h"
#include "core/storage/partition_identifier.h"
#include "core/storage/sleeper.h"
#include "core/storage/windows_partition.h"

namespace varnok {

std::string clean_disk_script(std::uint32_t disk_number);
inline constexpr std::string_view kRescanScript = "rescan\n";
std::string partition_listing_script(std::uint32_t disk_number);
std::string mount_script(WindowsPartitionAddress address);
std::string drive_letter_removal_script(std::uint32_t disk_number);

// Drops the disk's read-only attribute, brings it online and removes every partition, so Windows
// lets go of its volumes before the raw write.
Status clean_disk(CommandRunner& runner, std::uint32_t disk_number);
// Makes Windows read partition tables again.
Status rescan_disks(CommandRunner& runner);
Result<std::vector<WindowsPartition>> list_disk_partitions(CommandRunner& runner,
                                                           std::uint32_t disk_number);
// The one FAT partition of the target, as a partition identifier.
Result<std::string> find_fat_partition(CommandRunner& runner, Sleeper& sleeper,
                                       std::string_view target_device,
                                       const FatSearchPolicy& policy = {});
// Gives the partition a drive letter (or keeps the one it has) and answers its root, as E:\.
Result<std::string> mount_partition(CommandRunner& runner, std::string_view partition_identifier);
// Removes every drive letter of the target's partitions and rescans, so the card can be pulled.
Status safely_unmount(CommandRunner& runner, std::string_view target_device);

}  // namespace varnok
