#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/app/environment_lookup.h"
#include "core/storage/disk_identity.h"
#include "core/storage/storage_backend.h"
#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_mount_restore.h"
#include "platform/linux/linux_mountinfo.h"
#include "platform/linux/linux_partition_probe.h"
#include "platform/linux/linux_sysfs.h"
#include "platform/linux/linux_unique_fd.h"
#include "platform/linux/user_space_fat.h"

namespace varnok {

// Where the backend looks at the system, so that tests can hand it captured views.
struct LinuxSystemView {
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path swaps = "/proc/swaps";
  // The processes whose mount tables show mounts made in other mount namespaces.
  std::filesystem::path proc_root = "/proc";
  // Where the device nodes that mount sources name ("/dev/sda2") are found.
  std::filesystem::path dev_root = "/dev";
  // Folders the backend creates for its own mounts live below this one.
  std::filesystem::path mount_base = "/run/varnok-flasher";
  EnvironmentLookup environment;                         // defaults to the process environment
  std::function<void(std::chrono::milliseconds)> sleep;  // defaults to sleeping the thread
  // Makes the kernel read a disk's partition table again; defaults to rescan_partition_table.
  std::function<Status(const std::filesystem::path&)> rescan;
  // Fixed internal disks are listed too, as with the environment variable below.
  bool list_all_disks = false;
  // Where set, a listed disk is offered only when this admits it (the card writer's scope).
  std::function<bool(const FlashTarget&)> admit_target = nullptr;
};

// Block devices through sysfs, mountinfo, libblkid and the kernel's ioctls; the rights to write
// them are root's, or the installed card writer's.
class LinuxStorageBackend final : public StorageBackend {
 public:
  // Without `user_space_fat`, a FAT partition the kernel cannot mount is an error; with it, the
  // partition is handed to the opener that shares the registry.
  explicit LinuxStorageBackend(LinuxSystemView view = {},
                               std::shared_ptr<UserSpaceFatVolumes> user_space_fat = nullptr);

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override;
  Result<std::vector<DiskExclusion>> excluded_disks() override;
  Result<std::filesystem::path> raw_device_path(std::string_view target_device) override;
  CleanStatus clean_disk(std::string_view target_device) override;
  Status rescan_disks() override;
  Result<PartitionId> find_fat_partition(std::string_view target_device) override;
  Result<std::filesystem::path> mount_partition(const PartitionId& partition) override;
  Status safely_unmount(std::string_view target_device) override;
  // Defined in linux_card_file_read_back.cpp.
  Result<CardFile> read_back_card_file(const PartitionId& partition,
                                       std::string_view file_name) override;
  std::string physical_disk(std::string_view target_device) override;
  void pin_target(std::string_view target_device, const std::string& identity) override;
  std::unique_ptr<TargetHold> take_hold(std::string_view target_device) override;
  void forget_target(std::string_view target_device) override;
  Result<std::unique_ptr<CardLock>> lock_card(std::string_view target_device) override;
  Result<bool> is_process_elevated() override;
  Result<RelaunchOutcome> relaunch_as_admin() override;

 private:
  struct SystemDisks {
    std::set<std::string> names;
    std::map<std::string, std::string> uses;  // per name: a mount point of the system, or "swap"
    bool root_found = false;                  // the disk under "/" is among the names
  };
  Result<SystemDisks> system_disks() const;
  Result<TargetSelection> target_selection() const;
  std::optional<DeviceNumber> device_of_node(const std::string& node) const;
  std::optional<DeviceNumber> device_of_mount(const MountEntry& mount) const;
  std::optional<DeviceNumber> device_of_swap(const SwapEntry& swap,
                                             const std::vector<MountEntry>& mounts) const;
  // The disk, its partitions and the loop devices over it: everything whose mounts keep it busy.
  struct DiskDevices {
    std::set<DeviceNumber> numbers;
    std::set<std::string> paths;  // "/dev/..." as mount sources name them
  };
  DiskDevices devices_of_disk(const std::string& disk_name) const;
  // Each mount taken down is added to `unmounted`, when given, with what it takes to mount it back.
  Status unmount_disk(const std::string& disk_name,
                      std::vector<MountToRestore>* unmounted = nullptr) const;
  MountToRestore restore_plan(const MountEntry& mount) const;
  AppError with_mounts_restored(AppError refusal,
                                const std::vector<MountToRestore>& unmounted) const;
  // The device numbers of the disk and of its partitions.
  std::vector<DeviceNumber> numbers_of(const std::string& disk_name) const;
  // Loops this process set up (for a partition the kernel made no node of) are its to let go of;
  // nobody else's are.
  std::string loop_sequence(const std::string& loop) const;
  void remember_own_loop(const std::string& loop);
  bool is_own_loop(const std::string& loop) const;
  void release_own_loops(const std::string& disk_name) const;
  std::optional<std::string> foreign_loop(const std::string& disk_name,
                                          const std::vector<MountEntry>& mounts) const;
  // Fails, naming it, when something this program must not undo keeps the disk busy.
  Status refuse_held_disk(const std::string& disk_name, std::string_view target_device) const;
  struct OtherNamespace {
    std::string first_pid;  // the process whose mount table was read
    std::vector<int> pids;  // every process in it
    std::vector<MountEntry> mounts;
  };
  std::vector<OtherNamespace> other_namespaces() const;
  static bool is_propagated_copy(const MountEntry& mount, const std::vector<MountEntry>& ours);
  std::optional<std::string> other_namespace_mount(
      const DiskDevices& devices, const std::vector<MountEntry>& ours,
      const std::vector<OtherNamespace>& namespaces) const;
  std::optional<std::string> busy_propagated_copy(
      const DiskDevices& devices, const std::vector<MountEntry>& ours,
      const std::vector<OtherNamespace>& namespaces) const;
  Status refuse_read_only(const std::string& disk_name, std::string_view target_device) const;
  ReadOnlyCause read_only_cause(const std::string& disk_name) const;
  // Fails, naming it, when another program holds the disk or a partition exclusively; a partition
  // that its mount in this namespace claims is left to the unmount.
  Status refuse_exclusive_holders(const std::string& disk_name,
                                  std::string_view target_device) const;
  // Fails, naming the program and its process, when another process has the disk, a partition or
  // a loop over them open, mapped or locked; this process's own descriptors do not count.
  Status refuse_other_openers(const std::string& disk_name, std::string_view target_device) const;
  // Keeps the disk claimed once its last mount is gone, so that nothing mounts it again before the
  // flash job lets go of it.
  void guard_unmounted_disk(const std::string& disk_name);
  Status check_nothing_mounted(const std::string& disk_name, std::string_view target_device) const;
  std::optional<MediumPin> pin_of(const std::string& disk_name) const;
  // Opens the disk and checks it still holds the pinned medium.
  Result<UniqueFd> open_pinned(const std::string& disk_name, int flags) const;
  Status rescan_target(const std::string& disk_name) const;
  // The kernel's device node of the partition, when it has one for exactly these bytes.
  std::optional<std::filesystem::path> partition_node(const std::string& disk_name,
                                                      const ProbedPartition& partition) const;

  Result<std::filesystem::path> mount_in_user_space(const std::string& disk_name,
                                                    const ProbedPartition& partition,
                                                    std::filesystem::path folder);
  void forget_user_space_mounts(const std::string& disk_name);

  struct TargetState {
    std::optional<MediumPin> pin;
    // The exclusive handle clean_disk took, or after the final unmount a read-only exclusive one.
    UniqueFd hold;
  };

  LinuxSystemView view_;
  Sysfs sysfs_;
  mutable std::mutex targets_mutex_;
  std::map<std::string, TargetState> targets_;
  // The loop devices this process attached, each with its disk sequence number.
  mutable std::map<std::string, std::string> own_loops_;
  std::shared_ptr<UserSpaceFatVolumes> user_space_fat_;
};

std::unique_ptr<StorageBackend> make_linux_storage_backend(
    std::shared_ptr<UserSpaceFatVolumes> user_space_fat, bool list_all_disks);

// The name of the environment variable that lets loop devices be listed, for tests and demos.
inline constexpr const char* kListLoopDevicesVariable = "VARNOK_LIST_LOOP_DEVICES";
// The name of the environment variable that lets fixed internal disks be listed besides
// removable ones (the system disks never are).
inline constexpr const char* kListAllDisksVariable = "VARNOK_LIST_ALL_DISKS";

}  // namespace varnok
