#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/records.h"
#include "core/storage/command_runner.h"
#include "core/storage/disk_drives.h"
#include "core/storage/storage_backend.h"

namespace varnok {

inline constexpr std::string_view kDiskListingScript =
    "$ErrorActionPreference='Stop'; Get-Disk | Select-Object "
    "Number,FriendlyName,Size,@{Name='BusType';Expression={[string]$_.BusType}},IsSystem,IsBoot,"
    "IsReadOnly,UniqueId,SerialNumber,Path | ConvertTo-Json -Compress";

inline constexpr std::string_view kSystemDiskScript =
    "$ErrorActionPreference='Stop'; $drive = "
    "[System.Environment]::GetEnvironmentVariable('SystemDrive'); if (-not $drive) { return }; "
    "$letter = $drive.TrimEnd(':'); if (-not $letter) { return }; $partition = Get-Partition "
    "-DriveLetter $letter -ErrorAction SilentlyContinue | Select-Object -First 1; if ($partition) "
    "{ $partition.DiskNumber }";

// How likely a disk is to be an SD card, from its bus type (name or Windows code) and the
// whole-word keywords of its name.
StorageKind classify_storage_kind(const std::optional<std::string>& bus_type,
                                  const std::optional<std::string>& friendly_name);

// The number of the disk that holds the running system; none when Windows did not name one.
Result<std::optional<std::uint32_t>> find_system_disk_number(CommandRunner& runner);

// Every disk the user may flash: the system disk and disks without a size left out, in the order
// Windows listed them. Each identity carries the count of media its drive has seen, where the
// drive keeps one.
Result<std::vector<FlashTarget>> enumerate_flash_targets(CommandRunner& runner, DiskDrives& drives);

// Every disk of the system that enumerate_flash_targets leaves out, with the rule that does: the
// listed disks it drops, and the disks Windows' listing does not show at all.
Result<std::vector<DiskExclusion>> excluded_windows_disks(CommandRunner& runner,
                                                          DiskDrives& drives);

}  // namespace varnok
