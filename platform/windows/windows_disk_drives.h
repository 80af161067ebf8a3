#pragma once

#include <cstdint>
#include <vector>

#include "core/storage/disk_drives.h"

namespace varnok {

// The system's disk drives through handles that ask for no access to the data, which needs no
// administrator rights: \\.\PhysicalDriveN, and the drive's count of media changes.
class WindowsDiskDrives final : public DiskDrives {
 public:
  std::vector<std::uint32_t> disk_numbers() override;
  MediumReport medium(std::uint32_t disk_number) override;
  DiskWritability writability(std::uint32_t disk_number) override;
  std::optional<std::uint32_t> partition_count(std::uint32_t disk_number) override;
  Result<bool> take_volumes_offline(std::uint32_t disk_number) override;
  Result<VolumeHold> hold_volumes(std::uint32_t disk_number) override;
};

// The numbers of the disks the system has now.
std::vector<std::uint32_t> physical_drive_numbers();

}  // namespace varnok
