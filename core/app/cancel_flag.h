#pragma once

#include <atomic>

namespace varnok {

// A cancel request, set by a cancel command and polled by the running job at its cancel points.
// A request made while nothing runs is cleared when the next job starts, so it has no effect.
class CancelFlag {
 public:
  void request() noexcept { requested_.store(true); }
  void clear() noexcept { requested_.store(false); }
  bool is_requested() const noexcept { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// The state that outlives a single command: the two cancel flags and the flash job's
// forced-failure latch. One instance lives for the whole process.
struct SharedState {
  CancelFlag flash_cancel;
  CancelFlag download_cancel;
  std::atomic<bool> forced_failure_latched{false};
};

}  // namespace varnok
