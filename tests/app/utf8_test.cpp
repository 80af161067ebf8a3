/*
 * Pins, byte by byte, how invalid text is repaired, how wide text is converted and which
 * characters trimming removes.
 */
#include "core/app/utf8.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// U+FFFD in UTF-8, the standard replacement character.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Test, InvalidSequencesAreReplaced) {
  // The "\xFF" literal is split from "b" because a hex escape swallows every hex digit after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kReplacement + "b"},
      // A truncated three-byte sequence is one maximal invalid subpart.
      {"x\xE2\x82", "x" + kReplacement},
      // An overlong encoding and a surrogate are invalid byte by byte.
      {"\xC0\xAF", kReplacement + kReplacement},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(to_valid_utf8(input), expected);
}

TEST(Utf8Test, WideTextConvertsWithReplacement) {
  EXPECT_EQ(wide_to_utf8_lossy(L"Disk \u00e9"), "Disk \xC3\xA9");
  // A high surrogate without its partner gives one replacement, not three as its byte form does
  // above.
  EXPECT_EQ(wide_to_utf8_lossy(std::wstring(1, static_cast<wchar_t>(0xD800))), kReplacement);
}

TEST(Utf8Test, TrimRemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trim_whitespace("  \r\n value \t"), "value");
  // U+00A0 and U+3000 go from the ends; the inner space stays.
  EXPECT_EQ(trim_whitespace("\xC2\xA0inner space\xE3\x80\x80"), "inner space");
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace varnok
