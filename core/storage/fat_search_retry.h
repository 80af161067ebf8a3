#pragma once

#include <chrono>
#include <utility>

#include "core/app/app_error.h"

namespace varnok {

// The system surfaces the partitions of a freshly written card with some delay, so the FAT
// search looks again a few times before it gives up.
struct FatSearchPolicy {
  int max_attempts = 10;
  std::chrono::milliseconds pause{500};
};

// Runs `attempt` until it succeeds, fails with anything but InvalidInput ("not there yet"), or has
// been tried `max_attempts` times, calling `sleep` with the pause between attempts. A failing
// script or unreadable output stays a failure at once.
template <typename Attempt, typename Sleep>
auto retry_fat_search(Attempt&& attempt, Sleep&& sleep, const FatSearchPolicy& policy = {})
    -> decltype(attempt()) {
  for (int number = 1;; ++number) {
    auto result = attempt();
    if (result || result.error().kind() != ErrorKind::InvalidInput ||
        number >= policy.max_attempts) {
      return result;
    }
    sleep(policy.pause);
  }
}

}  // namespace varnok
