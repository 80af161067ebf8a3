/*
 * Thins out progress events.
 */
#include "core/flashing/progress_throttle.h"

#include "core/app/progress.h"

namespace varnok {

bool ProgressThrottle::is_due(std::uint64_t done, std::uint64_t total) {
  const std::uint32_t percent = progress_percent(done, total);
  // From the initial 0, percents 0 and 1 are held back and 2 is due.
  if (percent != 100 && percent < last_sent_percent_ + 2)
    return false;
  last_sent_percent_ = percent;
  return true;
}

}  // namespace varnok
