#pragma once

#include <cstdint>
#include <string>

namespace varnok {

// A byte count as the page shows a card's size in an English locale: divided by 1000 while it is
// 1000 or more (up to TB), then written with at most one fraction digit, halves rounded up,
// thousands grouped with commas and a blank before the unit ("31.9 GB", "1,000 kB").
std::string format_size_text(std::uint64_t bytes);

}  // namespace varnok
