/*
 * Clears a disk's old content in two passes over the caller's descriptor, then flushes. The
 * libblkid pass can reach signatures away from the edges, while the zero pass clears both edges
 * whether or not anything was recognised there. An error ends the work at once, so a failed wipe
 * may leave the disk partly erased.
 */
#include "platform/linux/linux_disk_wipe.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_os_error.h"

namespace varnok {
namespace {

constexpr std::uint64_t kEdgeBytes = 1024 * 1024;

struct ProbeDeleter {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

Status wipe_known_signatures(int fd, const std::filesystem::path& path) {
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe());
  // Offset 0 and size 0 select the whole device.
  if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0)
    return fail(linux_os_error("cannot read " + path.string(), errno != 0 ? errno : EIO));
  blkid_probe_enable_superblocks(probe.get(), 1);
  // The magic flags make the probe report where a signature lies, which the wipe needs; BADCSUM
  // includes superblocks with wrong checksums.
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_MAGIC);
  while (blkid_do_probe(probe.get()) == 0) {
    // Erases the signature just found; the 0 turns off dry-run mode.
    if (blkid_do_wipe(probe.get(), 0) != 0)
      return fail(
          linux_os_error("cannot wipe a signature on " + path.string(), errno != 0 ? errno : EIO));
  }
  return {};
}

Status write_zeros(int fd, const std::filesystem::path& path, std::uint64_t offset,
                   std::uint64_t length) {
  const std::vector<char> zeros(static_cast<std::size_t>(length), 0);
  std::size_t written = 0;
  while (written < zeros.size()) {
    const ssize_t n = ::pwrite(fd, zeros.data() + written, zeros.size() - written,
                               static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR)
      continue;
    // A return of 0 sets no errno, so it is reported as EIO.
    if (n <= 0)
      return fail(linux_os_error("cannot write to " + path.string(), n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status wipe_disk_signatures(int fd, const std::filesystem::path& path) {
  if (Status wiped = wipe_known_signatures(fd, path); !wiped)
    return wiped;
  const Result<std::uint64_t> size = block_device_size(fd, path);
  if (!size)
    return fail(size.error());
  const std::uint64_t head = std::min(*size, kEdgeBytes);
  if (Status zeroed = write_zeros(fd, path, 0, head); !zeroed)
    return zeroed;
  if (*size > head) {
    // Capped at what the head left: a 1.5 MiB disk gets a 1 MiB head and a 0.5 MiB tail, with no
    // overlap.
    const std::uint64_t tail = std::min(*size - head, kEdgeBytes);
    if (Status zeroed = write_zeros(fd, path, *size - tail, tail); !zeroed)
      return zeroed;
  }
  if (::fsync(fd) != 0)
    return fail(linux_os_error("cannot flush " + path.string(), errno));
  return {};
}

}  // namespace varnok
