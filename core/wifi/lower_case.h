#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Lower-cases valid UTF-8 text for comparisons: ASCII, the Latin, Greek, Cyrillic and Armenian
// letters, and the fullwidth Latin forms. Characters of other scripts are kept as they are.
std::string to_lower_case(std::string_view text);

}  // namespace varnok
