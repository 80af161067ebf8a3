#include "platform/windows/utf8_console.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok {
namespace {

// A write may end inside a character; the console gets only whole ones, the rest waits.
TEST(Utf8ConsoleTest, OnlyWholeCharactersGoToTheConsole) {
  const struct {
    std::string text;
    std::size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"J\xC3\xBC", 3},
      {"J\xC3", 1},              // ü cut after its lead byte
      {"\xE2\x82", 0},           // € cut after two of its three bytes
      {"a\xF0\x9F\x98", 1},      // an emoji cut after three of its four bytes
      {"a\xF0\x9F\x98\x80", 5},  // and whole
      {"\x80\x80\x80\x80", 4},   // stray continuation bytes are not held back
      {"ab\xFF", 3},             // neither is a byte that starts no character
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_utf8_prefix(c.text), c.whole) << c.text.size();
}

}  // namespace
}  // namespace varnok
