#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnok {

// An unsigned 32-bit decimal as Windows tools print it: an optional "+", then digits only; no
// white space, no sign other than "+", no overflow.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace varnok
