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
  std::string source;         // unescaped, e.g. "/dev/sdb1"
  std::string root;           // the folder of the file system mounted there, "/" for all of it
  std::string options;        // the mount's own: "ro,nosuid,relatime"
  std::string super_options;  // the file system's: "rw,errors=remount-ro"
  unsigned id = 0;            // the mount's own id
  unsigned parent_id = 0;     // the id of the mount it was made in
  // Mount propagation: the peer group this mount shares events with ("shared:N"), and the one it
  // receives them from as a slave ("master:N"); 0 for none.
  unsigned peer_group = 0;
  unsigned master_group = 0;
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts that make a disk the system's: "/", "/boot", "/boot/efi", "/efi", "/usr", "/var",
// "/home", and the folders where live sessions keep the medium they started from.
std::vector<MountEntry> system_mounts(const std::vector<MountEntry>& mounts);

// The mounts made directly inside `parent`; each keeps it busy until it goes itself.
std::vector<MountEntry> mounts_inside(const std::vector<MountEntry>& mounts,
                                      const MountEntry& parent);

// The mounts of any of the devices, named by number or by source path (file systems such as
// btrfs show an anonymous device number), newest first so that nested mounts come off first.
std::vector<MountEntry> mounts_of_devices(const std::vector<MountEntry>& mounts,
                                          const std::set<DeviceNumber>& devices,
                                          const std::set<std::string>& sources);

// Whether unmounting `ours` here takes `copy` (a mount of the same device in another mount
// namespace) down with it: the copy is a peer of ours or a slave of our peer group, as mount
// propagation makes them in the namespaces of system services and sandboxes.
bool unmount_propagates_to(const MountEntry& ours, const MountEntry& copy);

// One active swap area of /proc/swaps.
struct SwapEntry {
  std::string path;  // unescaped, e.g. "/dev/sda3" or "/swapfile"
  bool is_file = false;
};

// The header and lines that do not have the /proc/swaps shape are skipped.
std::vector<SwapEntry> parse_swaps(std::string_view text);

}  // namespace varnok
