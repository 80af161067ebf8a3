/*
 * Serves an image's bytes and facts from one open descriptor. Opening by path and adopting a
 * descriptor end in the same handle, which closes it once the last shared owner is gone. Opening
 * does not check the kind of file: a directory opens too, and only facts() tells it apart.
 */
#include "platform/linux/core_services/posix_image_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace varnok {
namespace {

class PosixImageHandle final : public ImageHandle {
 public:
  explicit PosixImageHandle(int fd) : fd_(fd) {}
  ~PosixImageHandle() override { ::close(fd_); }
  PosixImageHandle(const PosixImageHandle&) = delete;
  PosixImageHandle& operator=(const PosixImageHandle&) = delete;

  // pread takes its own offset and leaves the descriptor's position alone, so reads do not disturb
  // each other. A count below the buffer size means the file ended: with 1000 bytes, 512 asked at
  // 900 gives 100, then 0, and returns 100.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t got = ::pread(fd_, buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return fail(AppError::io(IoError::from_errno(errno)));
      if (got == 0)
        break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

  // Asks the descriptor, not the path, so a file renamed or replaced since still matches the bytes
  // read.
  Result<ImageFileFacts> facts() const override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
      return fail(AppError::io(IoError::from_errno(errno)));
    ImageFileFacts facts;
    facts.kind = S_ISREG(info.st_mode)   ? ImageFileKind::Regular
                 : S_ISDIR(info.st_mode) ? ImageFileKind::Directory
                                         : ImageFileKind::Other;
    facts.size =
        facts.kind == ImageFileKind::Regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    const std::chrono::sys_time<std::chrono::nanoseconds> modified(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    // file_clock may count from another epoch than the system clock, hence the conversion.
    facts.modified = std::chrono::file_clock::from_sys(modified);
    return facts;
  }

 private:
  const int fd_;
};

}  // namespace

SharedImageHandle adopt_image_descriptor(int fd) {
  return std::make_shared<PosixImageHandle>(fd);
}

Result<SharedImageHandle> open_image_handle(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO or a device named like an image cannot hold the open; the flag
  // changes nothing for a regular file's reads.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // ENOTDIR means a parent in the path is no folder, so the image cannot exist there either.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
    return fail(AppError::image_not_found(path));
  if (fd < 0)
    return fail(AppError::io(IoError::from_errno(errno)));
  return adopt_image_descriptor(fd);
}

}  // namespace varnok
