#pragma once

#include <cstdint>

namespace varnok {

// Integer percent of both progress events: halves round away from zero, never above 100, and 0
// when there is nothing to do.
std::uint32_t progress_percent(std::uint64_t done, std::uint64_t total);

}  // namespace varnok
