/*
 * A write can arm the hold; the first flush after that announces itself and blocks until it is
 * released.
 */
#include "tests/fault/flush_hold.h"

#include <utility>

namespace varnok::fault {

FlushHold::FlushHold(std::optional<ByteRange> after_write_within, std::function<void()> announce,
                     std::function<void()> await_release)
    : range_(after_write_within),
      announce_(std::move(announce)),
      await_release_(std::move(await_release)) {}

void FlushHold::wrote(std::uint64_t offset, std::uint64_t length) {
  if (range_ && range_->holds_whole(offset, length))
    armed_ = true;
}

void FlushHold::pass_flush() {
  // The order matters: a flush that comes before arming must not spend `used_`, and the exchange
  // lets just one of several concurrent flushes through to the wait.
  if (!armed_ || used_.exchange(true))
    return;
  announce_();
  await_release_();
}

}  // namespace varnok::fault
