#pragma once

#include <string_view>

namespace varnok {

// Whether a disk's own name says it is an SD card: one of the SD keywords, or "secure digital",
// as a whole word in ASCII letters and digits, case ignored. Both backends classify by it.
bool name_suggests_sd_card(std::string_view name);

}  // namespace varnok
