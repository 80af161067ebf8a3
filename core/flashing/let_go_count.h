#pragma once

#include <cstddef>

#include "core/app/thread_annotations.h"

namespace varnok {

// Counts down the card threads that still hold a run; the caller waits for the last. A latch of
// our own: libstdc++ 12's std::latch waits through its atomic-wait emulation where the system has
// no futex (Windows), which can miss the last count and wait for ever.
// Thread rule: any thread may count down; wait() is for the run's caller.
class LetGoCount {
 public:
  explicit LetGoCount(std::size_t holders) : left_(holders) {}
  LetGoCount(const LetGoCount&) = delete;
  LetGoCount& operator=(const LetGoCount&) = delete;

  void count_down() {
    {
      const MutexLock lock(mutex_);
      if (left_ > 0)
        --left_;
    }
    changed_.notify_all();
  }
  void wait() {
    MutexLock lock(mutex_);
    while (left_ > 0)
      changed_.wait(lock);
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::size_t left_ GUARDED_BY(mutex_);
};

}  // namespace varnok
