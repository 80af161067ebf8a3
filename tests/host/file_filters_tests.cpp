#include <gtest/gtest.h>

#include "host/common/file_filters.h"

namespace varnok::host {
namespace {

TEST(FileFilters, ExtensionPatternsIgnoreLetterCase) {
  EXPECT_EQ(extension_pattern("img"), "*.[iI][mM][gG]");
  EXPECT_EQ(extension_pattern("7z"), "*.7[zZ]");
  EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");
}

TEST(FileFilters, WindowsSpecsListEachExtensionAndCannotBeWidened) {
  using Extensions = std::vector<std::string>;
  const std::pair<Extensions, const char*> cases[] = {
      {{"img", "gz", "zip"}, "*.img;*.gz;*.zip"},
      {{"img"}, "*.img"},
      {{"*"}, "*.*"},                   // nothing left: every file, as with no filter
      {{"img;*", "gz"}, "*.img;*.gz"},  // a separator cannot smuggle in a second pattern
      {{}, "*.*"},
  };
  for (const auto& [extensions, spec] : cases)
    EXPECT_EQ(windows_filter_spec(extensions), spec);
}

}  // namespace
}  // namespace varnok::host
