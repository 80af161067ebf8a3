#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_disk_listing.h"
#include "platform/linux/linux_mountinfo.h"

namespace varnok {

// Reads the kernel's view of block devices below a sysfs root ("/sys", or a copy in tests).
class Sysfs {
 public:
  // Asks the loop driver which device a loop reads (by its kernel name, "loop3"); nothing when it
  // cannot tell (a loop over a file), and then the backing path is followed instead.
  using LoopDriver = std::function<std::optional<DeviceNumber>(const std::string& loop)>;

  explicit Sysfs(std::filesystem::path root, LoopDriver loop_driver = {})
      : root_(std::move(root)), loop_driver_(std::move(loop_driver)) {}

  // Every entry of /sys/block: whole disks, loop and other virtual devices.
  std::vector<SysfsDisk> disks() const;

  // The whole disks a device ultimately lives on: the disk of a partition, the disks under a
  // device-mapper or RAID device, the disk holding a loop device's backing file.
  std::set<std::string> whole_disks_of(DeviceNumber device) const;

  struct Partition {
    std::string name;  // "sdb1", "mmcblk0p1"
    std::uint32_t number = 0;
    std::uint64_t start_sectors = 0;
    std::uint64_t size_sectors = 0;
    DeviceNumber device;
  };
  // The partitions the kernel currently knows on a disk.
  std::vector<Partition> partitions(const std::string& disk_name) const;

  // The loop devices that read the given block device, however their backing file was named
  // (a node outside /dev, one deleted since).
  std::vector<std::string> loops_backed_by(DeviceNumber backing) const;
  // The block device a loop reads; nothing for a loop over a file.
  std::optional<DeviceNumber> loop_backing_device(const std::string& loop) const;
  // The kernel name of a block device, disk or partition ("sdb1").
  std::optional<std::string> block_name(DeviceNumber device) const;

  // The devices stacked on the disk or one of its partitions (device mapper, RAID, bcache), each
  // with the part it sits on: {"sdb1", "dm-0"}.
  struct Holder {
    std::string held;
    std::string holder;
  };
  std::vector<Holder> holders(const std::string& disk_name) const;

  std::optional<DeviceNumber> device_number(const std::string& block_name) const;
  // The kernel name of the whole disk a device is, or is a partition of; nothing is followed
  // further (no stacking, no loop backing files).
  std::optional<std::string> disk_of(DeviceNumber device) const;
  bool is_read_only(const std::string& disk_name) const;
  // Whether a read-only SD or MMC card is read-only on its own (the host reports its lock switch)
  // rather than by software: the MMC driver's `force_ro` is the disk's read-only state apart from
  // the card's own. Nothing for other disks.
  std::optional<bool> mmc_card_reports_read_only(const std::string& disk_name) const;

 private:
  // The device's folder below /sys/devices.
  std::optional<std::filesystem::path> device_folder(DeviceNumber device) const;
  void collect_whole_disks(DeviceNumber device, int depth, std::set<std::string>& disks) const;

  std::filesystem::path root_;
  LoopDriver loop_driver_;
};

}  // namespace varnok
