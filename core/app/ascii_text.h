#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Names, keywords and file endings compare in ASCII only; folding only A-Z keeps every other
// character exactly as it came.
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view text, std::string_view other);
bool is_ascii_hex_digit(char c);

}  // namespace varnok
