#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/storage/card_lock.h"
#include "core/storage/command_runner.h"
#include "core/storage/disk_drives.h"
#include "core/storage/disk_preparation.h"
#include "core/storage/running_process.h"
#include "core/storage/sleeper.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// Windows disks through PowerShell and diskpart. Everything here is text over a CommandRunner,
// so it is tested with replayed outputs anywhere; only the runner and the process facts are
// Windows code.
class WindowsStorageBackend final : public StorageBackend {
 public:
  WindowsStorageBackend(CommandRunner& runner, Sleeper& sleeper, RunningProcess& process,
                        NamedLocks& locks, DiskDrives& drives, FatSearchPolicy fat_search = {})
      : runner_(runner),
        sleeper_(sleeper),
        process_(process),
        locks_(locks),
        drives_(drives),
        fat_search_(fat_search) {}

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override;
  Result<std::vector<DiskExclusion>> excluded_disks() override;
  Result<std::filesystem::path> raw_device_path(std::string_view target_device) override;
  CleanStatus clean_disk(std::string_view target_device) override;
  Status rescan_disks() override;
  Result<PartitionId> find_fat_partition(std::string_view target_device) override;
  Result<std::filesystem::path> mount_partition(const PartitionId& partition) override;
  Status safely_unmount(std::string_view target_device) override;
  // Every step on a pinned disk number first asks its drive whether the medium is still the one
  // listed: the disk number, and the reader's ids, stay the same when another card is put in.
  void pin_target(std::string_view target_device, const std::string& identity) override;
  void forget_target(std::string_view target_device) override;
  Result<std::unique_ptr<CardLock>> lock_card(std::string_view target_device) override;
  Result<bool> is_process_elevated() override;
  Result<RelaunchOutcome> relaunch_as_admin() override;

 private:
  // Refuses the disk when its drive no longer holds the medium it was pinned with.
  Status check_pinned_medium(std::string_view target_device);

  CommandRunner& runner_;
  Sleeper& sleeper_;
  RunningProcess& process_;
  NamedLocks& locks_;
  DiskDrives& drives_;
  FatSearchPolicy fat_search_;
  std::mutex pins_mutex_;
  std::map<std::uint32_t, std::string> pinned_identities_;
};

}  // namespace varnok
