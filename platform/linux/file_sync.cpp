/*
 * Forces a file to storage with fsync on its own read-only descriptor, which also covers data
 * written through other descriptors.
 */
#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnok {

Status sync_file_to_storage(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(AppError::io(IoError::from_errno(errno)));
  const int synced = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0)
    return fail(AppError::io(IoError::from_errno(sync_error)));
  return {};
}

}  // namespace varnok
