#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Copies the bytes, replacing every invalid UTF-8 sequence with U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of one Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Converts UTF-16 (where wchar_t is 16 bits) or UTF-32 text to UTF-8; unpaired surrogates and
// values outside Unicode become U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);

// Trims the white space that system programs print around their output: ASCII white space and
// the Unicode white-space characters.
std::string_view trim_whitespace(std::string_view text);

}  // namespace varnok
