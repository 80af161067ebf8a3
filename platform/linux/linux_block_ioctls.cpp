#include "platform/linux/linux_block_ioctls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {

int reread_partition_table(int fd) {
  return ::ioctl(fd, BLKRRPART) == 0 ? 0 : errno;
}

int drop_cached_blocks(int fd) {
  return ::ioctl(fd, BLKFLSBUF, 0) == 0 ? 0 : errno;
}

int clear_software_read_only(int fd) {
  int read_only = 0;
  return ::ioctl(fd, BLKROSET, &read_only) == 0 ? 0 : errno;
}

Result<std::uint64_t> block_device_size(int fd, const std::filesystem::path& path) {
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
    return fail(linux_os_error("cannot read the size of " + path.string(), errno));
  return size;
}

Status rescan_partition_table(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return fail(linux_os_error("cannot open " + path.string(), errno));
  // Reads after a raw write must come from the device, not from blocks cached before it.
  if (const int error = drop_cached_blocks(fd.get()); error != 0)
    return fail(linux_os_error("cannot drop cached blocks of " + path.string(), error));
  const int error = reread_partition_table(fd.get());
  if (error != 0 && error != EINVAL && error != EBUSY)
    return fail(linux_os_error("cannot re-read the partition table of " + path.string(), error));
  return {};
}

}  // namespace varnok
