#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "platform/linux/linux_mountinfo.h"

namespace varnok {

// The loop device a mount was made through (`mount -o loop`), which clears itself with the
// mount: to mount back, one like it is set up again.
struct LoopExtent {
  std::filesystem::path backing;  // the device node the loop read
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // 0: to the end
};

// What it takes to make a mount again after it was unmounted.
struct MountToRestore {
  MountEntry mount;
  std::filesystem::path source;    // the node of the device mounted
  std::optional<LoopExtent> loop;  // set when `source` goes away with the mount
  // The source's disk sequence number, and where it is read: a loop still there under its name is
  // used again, one set up since under that name is not.
  std::filesystem::path sequence_file;
  std::string sequence;
};

// The mount(2) flags and file system data of a mount as mountinfo shows it.
struct MountArguments {
  unsigned long flags = 0;
  std::string data;
};
MountArguments mount_arguments_of(const MountEntry& mount);

// Mounts back, oldest first, the mounts that were taken down (given in the order they were
// unmounted), so that a disk refused after an unmount is left mounted as it was. Goes on past a
// mount that cannot be made again (a bind of a folder, a device gone) and returns the mount
// points left unmounted.
std::vector<std::string> mount_back(const std::vector<MountToRestore>& unmounted);

}  // namespace varnok
