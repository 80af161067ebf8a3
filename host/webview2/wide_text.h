#pragma once

#include <string>
#include <string_view>

namespace varnok::host {

// UTF-8 and Windows' UTF-16; characters that cannot be converted become U+FFFD.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace varnok::host
