#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/records.h"

namespace varnok {

// How the disk reaches the machine, read from the path of its device in sysfs.
enum class DiskTransport { Usb, Mmc, Nvme, Sata, Other };

// What kind of block device a /sys/block entry is; only real disks and, on request, loop devices
// are ever offered for flashing.
enum class BlockDeviceClass { Disk, Loop, Virtual, Optical };

// The facts the kernel publishes about one whole disk under /sys/block/<name>.
struct SysfsDisk {
  std::string name;                // kernel name, e.g. "sdb"
  std::string device_path;         // resolved sysfs path, e.g. /sys/devices/.../usb1/.../block/sdb
  std::uint64_t size_sectors = 0;  // "size", always in 512-byte units
  bool read_only = false;          // "ro"
  std::string vendor;              // "device/vendor" (SCSI, space padded)
  std::string model;               // "device/model" (SCSI, space padded)
  std::string card_type;           // "device/type": "SD" or "MMC" on an MMC host, a number on SCSI
  std::string card_name;           // "device/name" (MMC cards)
};

DiskTransport disk_transport(std::string_view device_path);
BlockDeviceClass block_device_class(const SysfsDisk& disk);
StorageKind classify_linux_storage_kind(const SysfsDisk& disk);
std::string linux_disk_display_name(const SysfsDisk& disk);
FlashTarget linux_flash_target(const SysfsDisk& disk);

struct TargetSelection {
  std::set<std::string> system_disks;  // kernel names of the disks under /, /boot, /boot/efi
  bool list_loop_devices = false;
};

// The flash targets among the disks, sorted by kernel name: the system disks, empty drives,
// virtual and optical devices left out, loop devices only on request.
std::vector<FlashTarget> select_flash_targets(const std::vector<SysfsDisk>& disks,
                                              const TargetSelection& selection);

}  // namespace varnok
