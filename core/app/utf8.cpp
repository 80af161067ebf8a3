/*
 * Turns raw bytes and wide text into well-formed UTF-8, and trims white space without cutting a
 * character in half. Both functions that read bytes go through valid_sequence_length, which
 * accepts or rejects the sequence at the front of a view; decode_at does no checking of its own
 * and relies on that answer. Output from wide text is built by append_utf8, which leaves it to the
 * caller to pass a valid code point. No state is kept between calls.
 */
#include "core/app/utf8.h"

#include <array>
#include <cstdint>

namespace varnok {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Picks one to four bytes by the size of `cp` and spreads its bits six at a time over the trailing
// bytes: U+20AC gives 0xE2 0x82 0xAC. Surrogates and values above 0x10FFFF must be filtered out by
// the caller.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Length of the valid sequence starting at text[0], or 0 when there is none there;
// `invalid_length` receives how many bytes form the maximal invalid subpart otherwise.
std::size_t valid_sequence_length(std::string_view text, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  invalid_length = 1;
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could start only overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrowing the second byte keeps out overlong forms after 0xE0 and 0xF0, surrogates after
    // 0xED and values above U+10FFFF after 0xF4.
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size())
      return 0;
    const std::uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok)
      return 0;
    // Grows only past accepted bytes: for 0xE2 0x82 0x41 it ends at 2, so to_valid_utf8 writes one
    // replacement and then keeps the 'A'.
    invalid_length = i + 1;
  }
  return length;
}

// The characters with the Unicode White_Space property beyond ASCII.
bool is_unicode_space(char32_t cp) {
  constexpr std::array<char32_t, 8> kSpaces = {0x85,   0xA0,   0x1680, 0x2028,
                                               0x2029, 0x202F, 0x205F, 0x3000};
  if (cp >= 0x2000 && cp <= 0x200A)
    return true;
  for (char32_t space : kSpaces) {
    if (space == cp)
      return true;
  }
  return false;
}

// Decodes the code point that starts at `pos` in valid UTF-8, giving its length.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(text[pos + i]));
  };
  const char32_t lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return ((lead & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return ((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  length = 4;
  return ((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_space(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || is_unicode_space(cp);
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t invalid_length = 1;
    const std::size_t length = valid_sequence_length(bytes.substr(pos), invalid_length);
    if (length == 0) {
      out += kReplacement;
      pos += invalid_length;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      unit &= 0xFFFF;
      // A high surrogate pairs only with a low one right after it: 0xD83D 0xDE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600. A lone one falls through to the replacement.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
        const char32_t next = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (next >= 0xDC00 && next <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    const bool invalid = (unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF;
    if (invalid) {
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    std::size_t invalid = 0;
    // decode_at reads as many bytes as the lead byte promises, so this check must come first; a
    // broken sequence ends the trim.
    if (valid_sequence_length(text.substr(begin), invalid) == 0)
      break;
    if (!is_space(decode_at(text, begin, length)))
      break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to a possible lead byte; for U+3000, 0xE3 0x80 0x80, that
    // is two steps.
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t invalid = 0;
    std::size_t length = valid_sequence_length(text.substr(start, end - start), invalid);
    // The sequence must fill exactly the bytes up to `end`; a stray continuation byte after a
    // complete character makes the lengths differ and stops the trim.
    if (length != end - start)
      break;
    if (!is_space(decode_at(text, start, length)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace varnok
