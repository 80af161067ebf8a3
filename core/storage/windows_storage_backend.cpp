#include "core/storage/windows_storage_backend.h"

#include "core/app/ascii_text.h"
#include "core/storage/disk_identity.h"
#include "core/storage/elevation.h"
#include "core/storage/flash_targets.h"
#include "core/storage/partition_identifier.h"
#include "core/storage/system_commands.h"
#include "core/storage/target_identifier.h"
#include "core/storage/utf8_path.h"

namespace varnok {

Result<std::vector<FlashTarget>> WindowsStorageBackend::enumerate_flash_targets() {
  return varnok::enumerate_flash_targets(runner_, drives_);
}

Result<std::vector<DiskExclusion>> WindowsStorageBackend::excluded_disks() {
  return excluded_windows_disks(runner_, drives_);
}

Result<std::filesystem::path> WindowsStorageBackend::raw_device_path(
    std::string_view target_device) {
  return physical_drive_path(target_device).map(path_from_utf8);
}

// diskpart reports its failures as text, without telling a refusal from a failed write; none of
// them counts as a written card. Its exit code is documented for scripts it reads from a file,
// not from its input, so the clean is judged by the disk it leaves: one that still has partitions
// was not cleaned.
CleanStatus WindowsStorageBackend::clean_disk(std::string_view target_device) {
  Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return clean_refused(std::move(disk.error()));
  if (Status same = check_pinned_medium(target_device); !same)
    return clean_refused(std::move(same.error()));
  // A locked card is refused before diskpart touches anything of it, in any language.
  if (drives_.writability(*disk) == DiskWritability::WriteProtected) {
    return clean_refused(
        read_only_error(target_device, ReadOnlyCause::ReaderReportsWriteProtection));
  }
  // diskpart would dismount a volume a program still has files of open; taking the volumes'
  // locks first refuses the card instead. They are let go of before diskpart runs: its clean
  // must lock the volumes itself, and whether it works past a lock of ours only a real PC can
  // tell. Once cleaned the card has no volumes, and its partition table comes back only with the
  // header, which is written last.
  Result<VolumeHold> volumes = drives_.hold_volumes(*disk);
  if (!volumes)
    return clean_refused(std::move(volumes.error()));
  if (!volumes->hold) {
    return clean_refused(AppError::invalid_input(
        "The SD card " + std::string(target_device) + " is in use: a program has files of " +
        volumes->busy_volume +
        " open (an Explorer window, an editor, a backup or antivirus scan); close it and try "
        "again."));
  }
  volumes->hold.reset();
  Status cleaned = varnok::clean_disk(runner_, *disk);
  if (cleaned) {
    const std::optional<std::uint32_t> left = drives_.partition_count(*disk);
    if (left && *left > 0) {
      return clean_refused(AppError::command_failed(
          "diskpart",
          "the disk still has " + std::to_string(*left) + " partition(s) after `clean`"));
    }
    return {};
  }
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
  if (Status same = check_pinned_medium(target_device); !same)
    return fail(same.error());
  return varnok::find_fat_partition(runner_, sleeper_, target_device, fat_search_)
      .map([](std::string text) { return PartitionId{std::move(text)}; });
}

// Checked on both sides of the letter: the folder answered is where wifi.txt, with the Wi-Fi
// password, is written next, and a card put in meanwhile may have been given the same letter.
Result<std::filesystem::path> WindowsStorageBackend::mount_partition(const PartitionId& partition) {
  const Result<WindowsPartitionAddress> address = parse_partition_identifier(partition.text);
  if (!address)
    return fail(address.error());
  const std::string target_device = target_device_for_disk(address->disk_number);
  if (Status same = check_pinned_medium(target_device); !same)
    return fail(same.error());
  const Result<std::string> root = varnok::mount_partition(runner_, partition.text);
  if (!root)
    return fail(root.error());
  if (Status same = check_pinned_medium(target_device); !same)
    return fail(same.error());
  return path_from_utf8(*root);
}

// Letters of another card are that card's: the removal goes by disk number, so it waits for the
// same check. A volume without its letter is still mounted, so its volumes are dismounted and
// taken offline before the rescan.
Status WindowsStorageBackend::safely_unmount(std::string_view target_device) {
  if (Status same = check_pinned_medium(target_device); !same)
    return same;
  const Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(disk.error());
  if (Result<std::string> removed = run_powershell(runner_, drive_letter_removal_script(*disk));
      !removed)
    return fail(std::move(removed.error()));
  const Result<bool> offline = drives_.take_volumes_offline(*disk);
  if (!offline)
    return fail(offline.error());
  if (!*offline) {
    return fail(AppError::invalid_input(
        "The SD card " + std::string(target_device) +
        " was written and verified, but a program still has files of it open, so it is still "
        "mounted: close them, then eject the card before you pull it out."));
  }
  return varnok::rescan_disks(runner_);
}

void WindowsStorageBackend::pin_target(std::string_view target_device,
                                       const std::string& identity) {
  const Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return;
  std::lock_guard lock(pins_mutex_);
  pinned_identities_[*disk] = identity;
}

void WindowsStorageBackend::forget_target(std::string_view target_device) {
  const Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return;
  std::lock_guard lock(pins_mutex_);
  pinned_identities_.erase(*disk);
}

Status WindowsStorageBackend::check_pinned_medium(std::string_view target_device) {
  const Result<std::uint32_t> disk = parse_disk_number(target_device);
  if (!disk)
    return fail(disk.error());
  std::string identity;
  {
    std::lock_guard lock(pins_mutex_);
    const auto pinned = pinned_identities_.find(*disk);
    if (pinned == pinned_identities_.end())
      return {};
    identity = pinned->second;
  }
  if (!still_holds_listed_medium(identity, drives_.medium(*disk)))
    return fail(card_changed_error(target_device));
  return {};
}

Result<bool> WindowsStorageBackend::is_process_elevated() {
  return varnok::is_process_elevated(runner_);
}

Result<RelaunchOutcome> WindowsStorageBackend::relaunch_as_admin() {
  return varnok::relaunch_as_admin(runner_, process_);
}

}  // namespace varnok
