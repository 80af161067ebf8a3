/*
 * Turns a done and total pair into a whole percentage: 1 of 8 is 12.5 and gives 13.
 */
#include "core/app/progress.h"

#include <algorithm>
#include <cmath>

namespace varnok {

std::uint32_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0)
    return 0;
  const double ratio =
      std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0);
  return static_cast<std::uint32_t>(std::max(std::round(ratio), 0.0));
}

}  // namespace varnok
