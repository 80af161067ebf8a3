/*
 * Checks, byte for byte, that to_lower_case folds UTF-8 letters well beyond ASCII and leaves alone
 * text that has no lower case.
 */
#include "core/wifi/lower_case.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(LowerCaseTest, FoldsTheCommonScripts) {
  // The length in bytes may change: \xC4\xB0 grows from two to three, an i plus a combining dot,
  // and the Kelvin sign shrinks from three to one. The multiplication sign \xC3\x97 lies among the
  // accented capitals, so shifting that whole range would wrongly change it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Guest WIFI 5G", "guest wifi 5g"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x98\xC3\x97", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB8\xC3\x97"},
      {"\xC5\x81\xC3\x93\x44\xC5\xB9", "\xC5\x82\xC3\xB3\x64\xC5\xBA"},          // ŁÓDŹ
      {"\xC5\xB8\xE1\xBA\x9E", "\xC3\xBF\xC3\x9F"},                              // Ÿẞ
      {"\xCE\x91\xCE\x98\xCE\x86", "\xCE\xB1\xCE\xB8\xCE\xAC"},                  // ΑΘΆ
      {"\xD0\x9C\xD0\x9E\xD0\x81\xD1\x8F", "\xD0\xBC\xD0\xBE\xD1\x91\xD1\x8F"},  // МОЁя
      {"\xD4\xB1", "\xD5\xA1"},                                                  // Armenian
      {"\xEF\xBC\xA1\xEF\xBD\x81", "\xEF\xBD\x81\xEF\xBD\x81"},                  // fullwidth
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin
      {"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB6", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB6"},
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},  // a paired block: the small letter stays
  };
  for (const auto& [text, lowered] : cases)
    EXPECT_EQ(to_lower_case(text), lowered) << text;
}

}  // namespace
}  // namespace varnok
