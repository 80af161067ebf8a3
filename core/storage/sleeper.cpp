/*
 * Blocks the calling thread through the standard library's own sleep.
 */
#include "core/storage/sleeper.h"

#include <thread>

namespace varnok {

void ThreadSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace varnok
