#include "platform/linux/linux_mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

Status unmount_all(const std::vector<MountEntry>& mounts) {
  for (const MountEntry& mount : mounts) {
    if (::umount2(mount.mount_point.c_str(), UMOUNT_NOFOLLOW) == 0)
      continue;
    int error = errno;
    if (error == EBUSY) {
      ::sync();
      if (::umount2(mount.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        continue;
      error = errno;
    }
    // Already gone, for instance taken down together with the mount it sat on.
    if (error == EINVAL || error == ENOENT)
      continue;
    return fail(linux_os_error("cannot unmount " + mount.mount_point, error));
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
