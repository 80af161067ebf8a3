#include "platform/linux/linux_mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"

namespace varnok {

namespace fs = std::filesystem;

Result<std::vector<MountEntry>> read_mounts(const fs::path& mountinfo_path) {
  const std::optional<std::string> text = read_text_file(mountinfo_path);
  if (!text)
    return fail(linux_os_error("cannot read " + mountinfo_path.string(), errno ? errno : EIO));
  return parse_mountinfo(*text);
}

namespace {

bool is_one_of(const MountEntry& mount, const std::vector<MountEntry>& mounts) {
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const MountEntry& other) { return other.id == mount.id; });
}

AppError mount_busy_error(const std::string& disk_path, const MountEntry& mount) {
  return disk_in_use_error(
      disk_path, mount.mount_point + " is busy (a program has a file or folder open there)");
}

// Asks the kernel whether the mount has users without unmounting it: the first MNT_EXPIRE call
// on an idle mount only marks it (EAGAIN), on a mount in use it fails with EBUSY. The next access
// to the mount clears the mark, so a later MNT_EXPIRE cannot take it down unasked.
Status check_mount_idle(const std::string& disk_path, const MountEntry& mount) {
  if (::umount2(mount.mount_point.c_str(), MNT_EXPIRE | UMOUNT_NOFOLLOW) == 0)
    return {};  // marked by someone else and idle since: unmounted, as it was going to be
  const int error = errno;
  if (error == EAGAIN) {
    struct stat ignored {};
    ::lstat(mount.mount_point.c_str(), &ignored);
    return {};
  }
  if (error == EBUSY)
    return fail(mount_busy_error(disk_path, mount));
  if (error == EINVAL || error == ENOENT)
    return {};  // gone already
  return fail(linux_disk_error("cannot unmount " + mount.mount_point, error));
}

// Nothing is unmounted while any of the mounts has a user the kernel can show.
Status check_mounts_idle(const std::string& disk_path, const std::vector<MountEntry>& on_disk,
                         const std::vector<MountEntry>& all) {
  for (const MountEntry& mount : on_disk) {
    const std::vector<MountEntry> inside = mounts_inside(all, mount);
    for (const MountEntry& child : inside) {
      if (!is_one_of(child, on_disk)) {
        return fail(disk_in_use_error(
            disk_path, mount.mount_point + " has " + child.mount_point + " mounted inside it"));
      }
    }
    // The disk's own mounts inside keep it busy until they go first.
    if (inside.empty()) {
      if (Status idle = check_mount_idle(disk_path, mount); !idle)
        return idle;
    }
  }
  return {};
}

}  // namespace

Status unmount_disk_mounts(const std::string& disk_path, const std::vector<MountEntry>& on_disk,
                           const std::vector<MountEntry>& all, std::vector<MountEntry>* unmounted) {
  if (Status idle = check_mounts_idle(disk_path, on_disk, all); !idle)
    return idle;
  for (const MountEntry& mount : on_disk) {
    if (::umount2(mount.mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) {
      if (unmounted != nullptr)
        unmounted->push_back(mount);
      continue;
    }
    const int error = errno;
    // Already gone, for instance taken down together with the mount it sat on.
    if (error == EINVAL || error == ENOENT)
      continue;
    if (error == EBUSY)
      return fail(mount_busy_error(disk_path, mount));
    return fail(linux_disk_error("cannot unmount " + mount.mount_point, error));
  }
  return {};
}

Result<fs::path> make_private_mount_dir(const fs::path& base) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(linux_os_error("cannot create " + base.string(), errno));
  struct stat info {};
  if (::lstat(base.c_str(), &info) != 0)
    return fail(linux_os_error("cannot inspect " + base.string(), errno));
  // Someone else's directory or a link planted there would let them choose where we mount.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    return fail(linux_os_error("refusing to mount below " + base.string(), EPERM));
  std::string pattern = (base / "mount-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(linux_os_error("cannot create a mount point below " + base.string(), errno));
  return fs::path(pattern);
}

Status mount_filesystem(const fs::path& source, const fs::path& target,
                        const std::string& fs_type) {
  if (::mount(source.c_str(), target.c_str(), fs_type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) == 0) {
    return {};
  }
  const int error = errno;
  std::string what = "cannot mount " + source.string() + " (" + fs_type + ") on " + target.string();
  if (error == ENODEV)
    what += ": this kernel has no driver for " + fs_type;
  return fail(linux_os_error(what, error));
}

}  // namespace varnok
