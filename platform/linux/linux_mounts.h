#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "platform/linux/linux_mountinfo.h"

namespace varnok {

Result<std::vector<MountEntry>> read_mounts(const std::filesystem::path& mountinfo_path);

// Unmounts the mounts of one disk (`on_disk`, newest first) normally, never lazily. A mount in use
// (a file or folder open in it, another device mounted inside it) fails the call with an error
// that names the disk and the mount point. Every mount is checked before the first is unmounted;
// only a mount that holds other mounts of the same disk can show its users no sooner than when
// those are gone. `all` is the whole mount table the entries come from.
// Each mount taken down is added to `unmounted`, when given, in the order it went.
Status unmount_disk_mounts(const std::string& disk_path, const std::vector<MountEntry>& on_disk,
                           const std::vector<MountEntry>& all,
                           std::vector<MountEntry>* unmounted = nullptr);

// A fresh directory only root can enter, below `base` (created when missing).
Result<std::filesystem::path> make_private_mount_dir(const std::filesystem::path& base);

Status mount_filesystem(const std::filesystem::path& source, const std::filesystem::path& target,
                        const std::string& fs_type);

}  // namespace varnok
