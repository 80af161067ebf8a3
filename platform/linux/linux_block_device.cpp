/*
 * Gives access to a disk or file through one descriptor: opening, measuring, reading, writing and
 * flushing. The opener picks the flags from the access mode and hands the descriptor to a
 * LinuxBlockDevice, which closes it when destroyed and keeps the path and mode for error messages
 * and for the choice of flush. Transfers name their offset, so they share no file position and may
 * come in any order. An interrupted open is repeated here, while an interrupted transfer is
 * returned to the caller as an error.
 */
#include "platform/linux/linux_block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/linux/linux_os_error.h"

namespace varnok {
namespace {

// The failed call's errno with the path of the device, so that the user learns which disk
// failed; the kind stays the errno's, for callers that repeat interrupted calls.
tl::unexpected<IoError> last_error(std::string_view what, const std::filesystem::path& path) {
  return tl::unexpected(linux_io_error(std::string(what) + " " + path.string(), errno));
}

std::string at_offset(std::uint64_t offset) {
  return " at byte " + std::to_string(offset);
}

// The device's DMA alignment mask from its queue limits; a partition has its queue one level up.
std::optional<std::uint64_t> queue_alignment_requirement(dev_t device) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // Partition 8:1 has no queue folder of its own, so the first path fails to open and the second
  // finds the one of its disk.
  for (const char* queue : {"/queue/dma_alignment", "/../queue/dma_alignment"}) {
    std::ifstream file(base + queue);
    std::uint64_t mask = 0;
    // The mask has the low bits set that must be zero in an address: 511 means a multiple of 512,
    // and 3 a multiple of 4.
    if (file >> mask)
      return mask + 1;
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class LinuxBlockDevice final : public BlockDevice {
 public:
  LinuxBlockDevice(int fd, DeviceAccess access, std::filesystem::path path)
      : fd_(fd), access_(access), path_(std::move(path)) {}

  IoResult<DeviceMeasurements> measure() override {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0)
      return last_error("cannot inspect", path_);
    if (!S_ISBLK(status.st_mode))
      return tl::unexpected(linux_io_error(path_.string() + " is no block device", ENOTBLK));
    // The kernel writes through these pointers, so each type has to match its ioctl: int for
    // BLKSSZGET, 64 bits for BLKGETSIZE64, unsigned int for BLKPBSZGET.
    int logical = 0;
    std::uint64_t length = 0;
    unsigned int physical = 0;
    if (::ioctl(fd_.get(), BLKSSZGET, &logical) != 0 ||
        ::ioctl(fd_.get(), BLKGETSIZE64, &length) != 0) {
      return last_error("cannot measure", path_);
    }
    DeviceMeasurements measured;
    measured.logical_sector_size = static_cast<std::uint32_t>(logical);
    // A length past the signed range is refused like a negative one.
    measured.length_bytes = static_cast<std::int64_t>(length);
    // The physical size is optional: when the call fails or gives 0, the field keeps its initial
    // value and measuring still succeeds.
    if (::ioctl(fd_.get(), BLKPBSZGET, &physical) == 0 && physical != 0)
      measured.physical_sector_size = physical;
    measured.buffer_alignment_requirement = queue_alignment_requirement(status.st_rdev);
    return measured;
  }

  // May return fewer bytes than the buffer holds, and 0 at the end of the device, so the caller
  // must go by the count. Under O_DIRECT the offset, length and buffer address must also be
  // aligned.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    const ssize_t count =
        ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count < 0)
      return last_error("cannot read" + at_offset(offset) + " of", path_);
    return static_cast<std::size_t>(count);
  }

  // A short write is a success with a smaller count; the rest is left to the caller.
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    const ssize_t count =
        ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0)
      return last_error("cannot write" + at_offset(offset) + " of", path_);
    return static_cast<std::size_t>(count);
  }

  IoResult<std::optional<std::uint64_t>> medium_sequence() override {
    std::uint64_t sequence = 0;
    // The kernel assigns a new number when a disk appears or its medium changes, so a different
    // number under the same path tells of another medium.
    if (::ioctl(fd_.get(), BLKGETDISKSEQ, &sequence) == 0)
      return std::optional<std::uint64_t>(sequence);
    // Files and kernels without sequence numbers.
    if (errno == ENOTTY || errno == EINVAL)
      return std::optional<std::uint64_t>();
    return last_error("cannot identify the medium of", path_);
  }

  IoResult<void> flush() override {
    // A file's size and directory entry must reach the card too, not only its data.
    const int result =
        access_ == DeviceAccess::ReplaceFile ? ::fsync(fd_.get()) : ::fdatasync(fd_.get());
    if (result != 0)
      return last_error("cannot flush", path_);
    return {};
  }

 private:
  FileDescriptor fd_;
  DeviceAccess access_;
  std::filesystem::path path_;
};

int open_flags(DeviceAccess access) {
  switch (access) {
    case DeviceAccess::ProbeReadOnly:
      return O_RDONLY | O_CLOEXEC;
    case DeviceAccess::ReadWriteUnbuffered:
      // O_DIRECT goes past the page cache, and O_SYNC makes each write return only once the device
      // has reported it done.
      return O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC;
    case DeviceAccess::ReplaceFile:
      // O_TRUNC empties an existing file as soon as it is opened, before anything is written.
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  }
  // Reached only with a value outside the enumeration, which then gets read access alone.
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

IoResult<std::unique_ptr<BlockDevice>> LinuxDeviceOpener::open(const std::filesystem::path& path,
                                                               DeviceAccess access) {
  int fd = -1;
  do {
    // The mode counts only where O_CREAT is set, so for ReplaceFile, and the umask still narrows
    // it.
    fd = ::open(path.c_str(), open_flags(access), 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return tl::unexpected(linux_disk_io_error("cannot open " + path.string(), errno));
  return std::make_unique<LinuxBlockDevice>(fd, access, path);
}

std::unique_ptr<DeviceOpener> make_system_device_opener() {
  return std::make_unique<LinuxDeviceOpener>();
}

}  // namespace varnok
