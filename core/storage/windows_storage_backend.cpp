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

// diskpart reports its failures as text, without telling a refusal from a failed write; none of
// them counts as a written card.
CleanStatus WindowsStorageBackend::clean_disk(std::string_view target_device) {
  Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return clean_refused(std::move(disk.error()));
  Status cleaned = varnok::clean_disk(runner_, *disk);
  if (cleaned)
    return {};
  // "attributes disk clear readonly" cannot move a lock switch; diskpart then fails the clean.
  if (cleaned.error().kind() == ErrorKind::CommandFailed &&
      ascii_lower(cleaned.error().detail()).find("write protected") != std::string::npos) {
    return clean_refused(
        read_only_error(target_device, ReadOnlyCause::ReaderReportsWriteProtection));
  }
  return clean_refused(std::move(cleaned.error()));
}

// Keyed by the disk number: two flashes of one PhysicalDrive from two windows meet here whatever
// identity each listed. Global, so an elevated copy and the CLI in another session see it too.
Result<std::unique_ptr<CardLock>> WindowsStorageBackend::lock_card(std::string_view target_device) {
  const Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(disk.error());
  Result<std::unique_ptr<CardLock>> lock =
      locks_.try_lock("Global\\VarnokFlasher.Card." + std::to_string(*disk));
  if (lock && !*lock)
    return fail(card_being_flashed_error(target_device));
  return lock;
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
