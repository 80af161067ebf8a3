/*
 * Opens the disk node, then retries a non-blocking exclusive flock until it is granted, fails for
 * good or runs out of patience; the returned object owns the descriptor, so the lock lasts as long
 * as that object.
 */
#include "platform/linux/linux_card_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

class FlockCardLock final : public CardLock {
 public:
  explicit FlockCardLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  // Opened read-only: closing it makes udev see no write to the disk.
  UniqueFd fd_;
};

constexpr std::chrono::milliseconds kLockPause(50);

}  // namespace

Result<std::unique_ptr<CardLock>> lock_whole_disk(
    const std::filesystem::path& disk_node, std::string_view target_device,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    std::chrono::milliseconds patience) {
  UniqueFd fd(::open(disk_node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return fail(linux_disk_error("cannot open " + disk_node.string(), errno));
  // Counts loop steps, not clock time: with 3000 ms of patience and 50 ms steps, flock is called
  // at most 61 times.
  for (std::chrono::milliseconds waited(0);; waited += kLockPause) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return std::make_unique<FlockCardLock>(std::move(fd));
    // Copied at once, since later calls may change errno.
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK)
      return fail(linux_os_error("cannot lock " + disk_node.string(), error));
    if (waited >= patience)
      return fail(card_being_flashed_error(target_device));
    sleep(kLockPause);
  }
}

}  // namespace varnok
