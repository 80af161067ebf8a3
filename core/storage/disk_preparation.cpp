/*
 * Prepares and releases a Windows disk by composing diskpart and PowerShell scripts and running
 * them through a CommandRunner. Cleaning and rescanning go to diskpart; listing partitions,
 * assigning a drive letter and removing letters go to PowerShell. find_fat_partition returns a
 * partition identifier as text, and mount_partition parses such an identifier and returns the root
 * path the script printed. No state is kept between calls, so each one works from the disk number
 * or identifier it is given and asks the system afresh.
 */
#include "core/storage/disk_preparation.h"

#include <optional>

#include "core/app/ascii_text.h"
#include "core/app/utf8.h"
#include "core/storage/json_rows.h"
#include "core/storage/system_commands.h"
#include "core/storage/target_identifier.h"

namespace varnok {
namespace {

// Only names that begin with "fat" count, in any case and with surrounding spaces: "FAT32"
// matches, "exFAT" does not. A partition without a known file system does not match either.
bool is_fat_file_system(const std::optional<std::string>& file_system) {
  return file_system && ascii_lower(trim_whitespace(*file_system)).starts_with("fat");
}

// One attempt, without waiting. Exactly one FAT partition must be present: with two, nothing here
// tells which one is meant, so the search fails instead of picking the first.
Result<std::string> find_fat_partition_once(CommandRunner& runner, std::string_view target_device) {
  Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(std::move(disk.error()));
  Result<std::vector<WindowsPartition>> rows = list_disk_partitions(runner, *disk);
  if (!rows)
    return fail(std::move(rows.error()));
  std::vector<std::uint32_t> fat_partitions;
  for (const WindowsPartition& row : *rows) {
    if (is_fat_file_system(row.file_system))
      fat_partitions.push_back(row.partition_number);
  }
  if (fat_partitions.empty())
    return fail(AppError::invalid_input("no FAT partition found on flashed disk"));
  if (fat_partitions.size() > 1)
    return fail(AppError::invalid_input("multiple FAT partitions found on flashed disk"));
  return partition_identifier_text({*disk, fat_partitions.front()});
}

}  // namespace

// The read-only attribute is cleared first because clean has to write to the disk. Only the online
// step carries noerr, so its failure, as on a disk already online, does not end the script, while
// a failing clean does. The final rescan makes the system look at its disks again.
std::string clean_disk_script(std::uint32_t disk_number) {
  return "select disk " + std::to_string(disk_number) +
         "\nattributes disk clear readonly\nonline disk noerr\nclean\nrescan\n";
}

// A partition without a volume is still listed, with a null file system, and so is not taken for
// FAT. ConvertTo-Json prints one partition as a bare object and several as an array, so the reader
// of this output meets both shapes.
std::string partition_listing_script(std::uint32_t disk_number) {
  return "$ErrorActionPreference='Stop'; $diskNumber = " + std::to_string(disk_number) +
         "; $parts = Get-Partition -DiskNumber $diskNumber -ErrorAction SilentlyContinue | "
         "ForEach-Object { $volume = $_ | Get-Volume -ErrorAction SilentlyContinue; "
         "[PSCustomObject]@{ PartitionNumber = $_.PartitionNumber; FileSystem = if ($volume) { "
         "$volume.FileSystem } else { $null } } }; $parts | ConvertTo-Json -Compress";
}

// A letter is free only when no drive of any kind holds it in this session: a volume, a mapped
// network drive or a subst folder. wifi.txt, with the Wi-Fi password, must land on the card.
std::string mount_script(WindowsPartitionAddress address) {
  // A letter the partition already has is reused. Otherwise the codes 68 to 90, D to Z, are tried
  // in order: with D and E taken, F is assigned, and A to C are not considered. The script prints
  // only the root, such as "F:\", since that output becomes the result of mount_partition.
  return "$ErrorActionPreference='Stop'; $diskNumber=" + std::to_string(address.disk_number) +
         "; $partitionNumber=" + std::to_string(address.partition_number) +
         "; $partition = Get-Partition -DiskNumber $diskNumber -PartitionNumber $partitionNumber "
         "-ErrorAction Stop; $volume = $partition | Get-Volume -ErrorAction SilentlyContinue; "
         "$driveLetter = if ($volume) { $volume.DriveLetter } else { $null }; if (-not "
         "$driveLetter) { $used = @(Get-Volume -ErrorAction SilentlyContinue | Where-Object "
         "DriveLetter | ForEach-Object { $_.DriveLetter.ToString().ToUpper() }) + "
         "@([System.IO.DriveInfo]::GetDrives() | ForEach-Object { "
         "$_.Name.Substring(0,1).ToUpper() }) + @(Get-CimInstance Win32_MappedLogicalDisk "
         "-ErrorAction SilentlyContinue | ForEach-Object { $_.DeviceID.Substring(0,1).ToUpper() "
         "}); $free = (68..90 "
         "| ForEach-Object { ([char]$_).ToString() } | Where-Object { $used -notcontains $_ } | "
         "Select-Object -First 1); if (-not $free) { throw 'No available drive letter for FAT "
         "partition.' }; Add-PartitionAccessPath -DiskNumber $diskNumber -PartitionNumber "
         "$partitionNumber -DriveLetter $free -ErrorAction Stop; $driveLetter = $free }; "
         "Write-Output ($driveLetter + ':\\')";
}

// A letter that stays would let the system write to the card after "safe to pull out": its
// removal failing fails the script.
std::string drive_letter_removal_script(std::uint32_t disk_number) {
  // Errors of the listing are silenced, so a disk without partitions counts as having nothing to
  // remove. Partitions without a letter are skipped.
  return "$ErrorActionPreference='Stop'; $diskNumber=" + std::to_string(disk_number) +
         "; Get-Partition -DiskNumber $diskNumber -ErrorAction SilentlyContinue | ForEach-Object "
         "{ if ($_.DriveLetter) { Remove-PartitionAccessPath -DiskNumber $diskNumber "
         "-PartitionNumber $_.PartitionNumber -AccessPath ($_.DriveLetter + ':\\') -ErrorAction "
         "Stop | Out-Null } }";
}

// Erases the disk's partitioning without asking, so the caller must be certain of the number
// before this call.
Status clean_disk(CommandRunner& runner, std::uint32_t disk_number) {
  return run_diskpart(runner, clean_disk_script(disk_number));
}

Status rescan_disks(CommandRunner& runner) {
  return run_diskpart(runner, std::string(kRescanScript));
}

Result<std::vector<WindowsPartition>> list_disk_partitions(CommandRunner& runner,
                                                           std::uint32_t disk_number) {
  Result<std::string> output = run_powershell(runner, partition_listing_script(disk_number));
  if (!output)
    return fail(std::move(output.error()));
  return parse_json_rows<WindowsPartition>(*output);
}

Result<std::string> find_fat_partition(CommandRunner& runner, Sleeper& sleeper,
                                       std::string_view target_device,
                                       const FatSearchPolicy& policy) {
  // Each attempt lists the partitions again, so one that Windows recognizes only between two
  // attempts is still found. The pauses go through the Sleeper, which lets a caller substitute its
  // own way of waiting.
  return retry_fat_search([&] { return find_fat_partition_once(runner, target_device); },
                          [&](std::chrono::milliseconds pause) { sleeper.sleep_for(pause); },
                          policy);
}

Result<std::string> mount_partition(CommandRunner& runner, std::string_view partition_identifier) {
  Result<WindowsPartitionAddress> address = parse_partition_identifier(partition_identifier);
  if (!address)
    return fail(std::move(address.error()));
  Result<std::string> root = run_powershell(runner, mount_script(*address));
  if (!root)
    return fail(std::move(root.error()));
  // A script that succeeds but prints nothing has given no root; returned as it is, the empty text
  // would pass for a path.
  if (root->empty()) {
    return fail(AppError::invalid_input("partition `" + std::string(partition_identifier) +
                                        "` is not mounted"));
  }
  return root;
}

// Letters go before the rescan, and a failed removal returns at once without one, so success means
// that both steps succeeded. The target is parsed first, so a name that holds no disk number runs
// no script.
Status safely_unmount(CommandRunner& runner, std::string_view target_device) {
  Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(std::move(disk.error()));
  Result<std::string> removed = run_powershell(runner, drive_letter_removal_script(*disk));
  if (!removed)
    return fail(std::move(removed.error()));
  return rescan_disks(runner);
}

}  // namespace varnok
