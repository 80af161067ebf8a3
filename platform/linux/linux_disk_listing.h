#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/records.h"

namespace varnok {

// How the disk reaches the machine, read from the path of its device in sysfs.
enum class DiskTransport { Usb, Mmc, Nvme, Sata, Other };

// What kind of block device a /sys/block entry is; only real disks and, on request, loop devices
// are ever offered for flashing. A hardware area (an eMMC boot area or RPMB) is a fixed part of
// another disk that holds its firmware, never a disk of its own.
enum class BlockDeviceClass { Disk, Loop, Virtual, Optical, HardwareArea };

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
  bool removable = false;          // "removable": the medium can be taken out of the drive
  // "diskseq": the kernel's number for the medium now in the drive; none on older kernels.
  std::optional<std::uint64_t> disk_sequence = std::nullopt;
  std::string device_number{};  // "dev", e.g. "8:16"
  // "device/cid", "device/serial" or "device/wwid": the medium's own serial, where the bus has one.
  std::string medium_serial{};
};

DiskTransport disk_transport(std::string_view device_path);
BlockDeviceClass block_device_class(const SysfsDisk& disk);
StorageKind classify_linux_storage_kind(const SysfsDisk& disk);
// Removable media, disks on a bus that is made for plugging in and out (USB), and SD cards on an
// MMC host (not the eMMC soldered next to it).
bool is_hot_pluggable(const SysfsDisk& disk);
std::string linux_disk_display_name(const SysfsDisk& disk);
FlashTarget linux_flash_target(const SysfsDisk& disk);

struct TargetSelection {
  std::set<std::string> system_disks;  // kernel names of the disks the running system lives on
  // What of the running system each of them carries ("/", "/boot", "swap"), for the diagnosis.
  std::map<std::string, std::string> system_uses;
  // Whether the disk under "/" was among them; a root the kernel names no disk for (ZFS, an
  // overlay, a live session) leaves every fixed disk a possible system disk.
  bool system_disk_known = false;
  bool list_all_disks = false;  // fixed internal disks too, on the user's explicit request
  bool list_loop_devices = false;
};

// The flash targets among the disks, sorted by kernel name: removable and hot-pluggable disks,
// fixed disks only when all disks are asked for and the system disk is known, loop devices only
// on request; never a system disk, an empty drive, a virtual, optical or hardware-area device.
std::vector<FlashTarget> select_flash_targets(const std::vector<SysfsDisk>& disks,
                                              const TargetSelection& selection);

// The one rule that keeps `disk` from the list, or none when it is offered.
std::optional<std::string> why_not_offered(const SysfsDisk& disk, const TargetSelection& selection);

}  // namespace varnok
