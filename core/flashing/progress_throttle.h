#pragma once

#include <cstdint>

namespace varnok {

// Keeps a pass to about fifty progress events: one is due when the percent reaches 100 or has
// grown by at least 2 since the last one sent. A new pass starts a new throttle.
class ProgressThrottle {
 public:
  bool is_due(std::uint64_t done, std::uint64_t total);

 private:
  std::uint32_t last_sent_percent_ = 0;
};

}  // namespace varnok
