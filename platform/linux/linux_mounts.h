#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "platform/linux/linux_mountinfo.h"

namespace varnok {

Result<std::vector<MountEntry>> read_mounts(const std::filesystem::path& mountinfo_path);

// Unmounts each mount in the given order. A mount still in use is detached from the tree once
// the written data has been synced: the card may go, and the kernel lets the last user finish.
Status unmount_all(const std::vector<MountEntry>& mounts);

// A fresh directory only root can enter, below `base` (created when missing).
Result<std::filesystem::path> make_private_mount_dir(const std::filesystem::path& base);

Status mount_filesystem(const std::filesystem::path& source, const std::filesystem::path& target,
                        const std::string& fs_type);

}  // namespace varnok
