/*
 * Turns a byte range of a backing device into a loop device. attach opens the backing path, checks
 * that descriptor against the pin, asks loop-control for a free number and configures the device
 * with that number, falling back to two older calls where LOOP_CONFIGURE is not accepted. The
 * configured descriptor moves into the returned PartitionLoop, which keeps the autoclear device
 * alive until something else holds it.
 */
#include "platform/linux/linux_loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/linux_os_error.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Another program may take the free device between asking for it and configuring it.
constexpr int kAttachAttempts = 8;

loop_info64 partition_info(const fs::path& backing, std::uint64_t offset, std::uint64_t size) {
  loop_info64 info{};
  info.lo_offset = offset;
  info.lo_sizelimit = size;
  info.lo_flags = LO_FLAGS_AUTOCLEAR;
  const std::string name = backing.string();
  // The copy stops one byte short of the field; info starts zeroed, so a longer path is cut but
  // still terminated.
  std::memcpy(info.lo_file_name, name.data(), std::min(name.size(), sizeof info.lo_file_name - 1));
  return info;
}

// Kernels before 5.8 know no LOOP_CONFIGURE; the two older calls do the same in two steps.
int configure_in_two_steps(int loop_fd, int backing_fd, const loop_info64& info) {
  if (::ioctl(loop_fd, LOOP_SET_FD, backing_fd) != 0)
    return errno;
  if (::ioctl(loop_fd, LOOP_SET_STATUS64, &info) != 0) {
    // Saved first, because the clean-up ioctl that releases the half-configured device may
    // overwrite errno.
    const int error = errno;
    ::ioctl(loop_fd, LOOP_CLR_FD, 0);
    return error;
  }
  return 0;
}

int configure(int loop_fd, int backing_fd, const loop_info64& info) {
  loop_config config{};
  config.fd = static_cast<__u32>(backing_fd);
  config.info = info;
  if (::ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0)
    return 0;
  // EINVAL can also mean rejected parameters; the older calls then run too, and their error is the
  // one returned.
  if (errno == ENOTTY || errno == EINVAL)
    return configure_in_two_steps(loop_fd, backing_fd, info);
  return errno;
}

}  // namespace

Result<PartitionLoop> PartitionLoop::attach(const fs::path& backing, std::uint64_t offset,
                                            std::uint64_t size,
                                            const std::optional<MediumPin>& pin) {
  UniqueFd backing_fd(::open(backing.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing_fd.valid())
    return fail(linux_os_error("cannot open " + backing.string(), errno));
  if (Status same = check_medium(backing_fd.get(), pin); !same)
    return fail(same.error());
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid())
    return fail(linux_os_error("cannot open /dev/loop-control", errno));
  const loop_info64 info = partition_info(backing, offset, size);

  // Starting at EBUSY lets the loop begin. Only EBUSY repeats it with a newly requested number;
  // another configure error ends it and is reported below.
  int last_error = EBUSY;
  for (int attempt = 0; attempt < kAttachAttempts && last_error == EBUSY; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0)
      return fail(linux_os_error("cannot find a free loop device", errno));
    fs::path path = "/dev/loop" + std::to_string(number);
    UniqueFd loop_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop_fd.valid())
      return fail(linux_os_error("cannot open " + path.string(), errno));
    last_error = configure(loop_fd.get(), backing_fd.get(), info);
    if (last_error == 0)
      return PartitionLoop(std::move(loop_fd), std::move(path));
  }
  return fail(linux_os_error("cannot set up a loop device over " + backing.string(), last_error));
}

}  // namespace varnok
