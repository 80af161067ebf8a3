#include "core/storage/windows_storage_backend.h"

#include "core/app/ascii_text.h"
#include "core/storage/disk_identity.h"
#include "core/storage/elevation.h"
#include "core/storage/flash_targets.h"
#include "core/storage/target_identifier.h"
#include "core/storage/utf8_path.h"

namespace varnok {

Result<std::vector<FlashTarget>> WindowsStorageBackend::enumerate_flash_targets() {
  return varnok::enumerate_flash_targets(runner_);
}

Result<std::filesystem::path> WindowsStorageBackend::raw_device_path(
    std::string_view target_device) {
  return physical_drive_path(target_device).map(path_from_utf8);
}

Status WindowsStorageBackend::clean_disk(std::string_view target_device) {
  Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(std::move(disk.error()));
  Status cleaned = varnok::clean_disk(runner_, *disk);
  // "attributes disk clear readonly" cannot move a lock switch; diskpart then fails the clean.
  if (!cleaned && cleaned.error().kind() == ErrorKind::CommandFailed &&
      ascii_lower(cleaned.error().detail()).find("write protected") != std::string::npos) {
    return fail(write_protected_error(target_device));
  }
  return cleaned;
}

Status WindowsStorageBackend::rescan_disks() {
  return varnok::rescan_disks(runner_);
}

Result<PartitionId> WindowsStorageBackend::find_fat_partition(std::string_view target_device) {
  return varnok::find_fat_partition(runner_, sleeper_, target_device, fat_search_)
      .map([](std::string text) { return PartitionId{std::move(text)}; });
}

Result<std::filesystem::path> WindowsStorageBackend::mount_partition(const PartitionId& partition) {
  return varnok::mount_partition(runner_, partition.text).map(path_from_utf8);
}

Status WindowsStorageBackend::safely_unmount(std::string_view target_device) {
  return varnok::safely_unmount(runner_, target_device);
}

Result<bool> WindowsStorageBackend::is_process_elevated() {
  return varnok::is_process_elevated(runner_);
}

Result<RelaunchOutcome> WindowsStorageBackend::relaunch_as_admin() {
  return varnok::relaunch_as_admin(runner_, process_);
}

}  // namespace varnok
