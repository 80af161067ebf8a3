#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

struct DeviceNumber {
  unsigned major = 0;
  unsigned minor = 0;

  bool operator==(const DeviceNumber&) const = default;
  auto operator<=>(const DeviceNumber&) const = default;
};

// "8:17" as the kernel writes it in mountinfo and in sysfs "dev" files.
bool parse_device_number(std::string_view text, DeviceNumber& number);

// One line of /proc/<pid>/mountinfo.
struct MountEntry {
  DeviceNumber device;      // 0:N for file systems without a block device of their own
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;  // unescaped, e.g. "/dev/sdb1"
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts that make a disk the system's: "/", "/boot" and "/boot/efi".
std::vector<MountEntry> system_mounts(const std::vector<MountEntry>& mounts);

// The mounts of any of the devices, named by number or by source path (file systems such as
// btrfs show an anonymous device number), newest first so that nested mounts come off first.
std::vector<MountEntry> mounts_of_devices(const std::vector<MountEntry>& mounts,
                                          const std::set<DeviceNumber>& devices,
                                          const std::set<std::string>& sources);

}  // namespace varnok
