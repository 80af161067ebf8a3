/*
 * Pins the rule for image file names: which names yield a hash, and which of two errors the others
 * give. The parser is called on paths alone and no file is created, so the outcome rests on the
 * text of the last path component.
 */
#include "core/image/image_file_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/non_unicode_path.h"

namespace varnok {
namespace {

// One text serves every breach of the rule, so callers cannot tell from it which part of the name
// was wrong.
constexpr const char* kRuleBroken =
    "Invalid input: image filename must match `varnok-<version>-<16 hex hash>.img` (or "
    ".img.gz/.img.zip)";

TEST(ImageFileNameTest, AcceptsTheRuleAndLowerCasesTheHash) {
  // The version may be empty or contain dashes and non-ASCII letters, so the hash is what follows
  // the last dash: in `varnok-1.2-beta-0123456789ABCDEF.img.zip` the version is `1.2-beta`.
  const std::pair<std::string, std::string> cases[] = {
      {"/images/varnok-1.0-ba7816bf8f01cfea.img", "ba7816bf8f01cfea"},
      {"varnok-1.0-BA7816BF8F01CFEA.img.gz", "ba7816bf8f01cfea"},
      {"varnok--0123456789abcdef.img", "0123456789abcdef"},
      {"varnok-1.2-beta-0123456789ABCDEF.img.zip", "0123456789abcdef"},
      {"varnok-1.3.0-0123456789abcdef.img.xz", "0123456789abcdef"},
      {"varnok-1.3.0-0123456789abcdef.img.zst", "0123456789abcdef"},
      {"varnok-\xc3\xa9t\xc3\xa9-0123456789abcdef.img", "0123456789abcdef"},
  };
  for (const auto& [path, hash] : cases) {
    const Result<std::string> parsed = parse_image_file_name(path);
    ASSERT_TRUE(parsed) << path << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, hash) << path;
  }
}

TEST(ImageFileNameTest, RefusesNamesOffTheRule) {
  const std::string cases[] = {
      "varnok-0123456789abcdef.img",           // no second dash
      "Varnok-1-0123456789abcdef.img",         // prefix is case-sensitive
      "varnok-1-0123456789abcdef.IMG",         // so is the ending
      "varnok-1-0123456789abcdeg.img",         // not hex
      "varnok-1-0123456789abcde.img",          // 15 digits
      "varnok-1-0123456789abcdef0.img",        // 17 digits
      "varnok-1-0123456789abcdef.gz",          // ".img" missing before ".gz"
      "varnok-1-0123456789abcdef.img.bz2",     // unknown outer ending
      "varnok-1-0123456789abcdef.img.XZ",      // outer endings are case-sensitive too
      "varnok-1-0123456789abcdef.xz",          // ".img" missing before ".xz"
      "varnok-1-0123456789abcdef.img.zst.xz",  // one outer ending only
      "varnok-1-0123456789abcdef.img.gz.gz",   // one outer ending only
      "image-1-0123456789abcdef.img",         "varnok-1-.img",
  };
  for (const std::string& name : cases) {
    // The directory in front shows that only the file name is judged.
    const Result<std::string> parsed = parse_image_file_name("/images/" + name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().message(), kRuleBroken) << name;
  }
}

TEST(ImageFileNameTest, NameMustBeUnicodeText) {
  // A path that ends in a slash has an empty file name. It gets the same message as a name that is
  // not Unicode, not the one for a broken rule.
  for (const std::filesystem::path& path :
       {std::filesystem::path("/images/"),
        testing::non_unicode_path("/images", "varnok-", "-0123456789abcdef.img")}) {
    const Result<std::string> parsed = parse_image_file_name(path);
    ASSERT_FALSE(parsed) << path;
    EXPECT_EQ(parsed.error().message(), "Invalid input: image file name must be valid UTF-8");
  }
}

}  // namespace
}  // namespace varnok
