#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "tests/fault/fault_plan.h"

namespace varnok::fault {

// Holds a flash at a point the test chose, so that the test acts while the flash is provably
// waiting there instead of racing it: once a write fell wholly within the range, the next flush
// waits until the test releases it. A flush comes after every write its caller made before it
// has completed, so while it waits the card holds all of them and takes nothing more from that
// caller. Only that one flush waits; every other transfer goes on. Safe to call from several
// threads.
class FlushHold {
 public:
  // `announce` tells the test that the flush is held; `await_release` returns once the test lets
  // it go on. Both run on the held flush's thread, outside any lock of the card.
  FlushHold(std::optional<ByteRange> after_write_within, std::function<void()> announce,
            std::function<void()> await_release);

  // Called once a write reached the card.
  void wrote(std::uint64_t offset, std::uint64_t length);
  // Called before a flush reaches the card; returns when the flush may go on.
  void pass_flush();

 private:
  const std::optional<ByteRange> range_;
  const std::function<void()> announce_;
  const std::function<void()> await_release_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> used_{false};
};

}  // namespace varnok::fault
