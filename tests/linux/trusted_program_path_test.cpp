/*
 * Pins how a program name is resolved against a colon-separated search path, and how an
 * environment is rebuilt around the trusted PATH. The lookup reads the real file system, so the
 * cases need sh in both /bin and /usr/bin.
 */
#include "platform/linux/trusted_program_path.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace varnok {
namespace {

TEST(TrustedProgramPathTest, FindsBareNamesOnlyInAbsoluteFoldersOfTheSearchPath) {
  struct Case {
    std::string_view program;
    std::string_view search_path;
    // nullopt means the lookup has to fail with ENOENT.
    std::optional<std::string> expected;
  };
  // A folder without the program is skipped, and the earlier of two matching folders wins.
  const Case cases[] = {
      {"sh", "/no-such-folder:/bin", "/bin/sh"},
      {"sh", "/usr/bin:/bin", "/usr/bin/sh"},
      {"/bin/sh", "", "/bin/sh"},
      // Empty and relative entries stand for the current folder and are never searched.
      {"sh", ":.:bin", std::nullopt},
      {"bin/sh", "/", std::nullopt},
      {"./sh", "/bin", std::nullopt},
      {"", "/bin", std::nullopt},
      // A folder is not a program.
      {"bin", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::string> path = trusted_program_path(c.program, c.search_path);
    if (c.expected) {
      ASSERT_TRUE(path) << c.program << " in " << c.search_path << ": " << path.error().message();
      EXPECT_EQ(*path, *c.expected);
    } else {
      ASSERT_FALSE(path) << c.program << " in " << c.search_path << " gave " << *path;
      ASSERT_NE(path.error().io_error(), nullptr);
      EXPECT_EQ(path.error().io_error()->os_code(), ENOENT);
    }
  }
}

TEST(TrustedProgramPathTest, EnvironmentKeepsEverythingButPath) {
  // The array ends with nullptr, as environ does. PATHS=x must survive, so a match on the first
  // four letters is not enough.
  const char* const environment[] = {"HOME=/root", "PATH=.:/tmp", "LANG=C", "PATHS=x", nullptr};
  const std::vector<std::string> expected = {"HOME=/root", "LANG=C", "PATHS=x",
                                             "PATH=" + std::string(kTrustedSearchPath)};
  EXPECT_EQ(with_trusted_search_path(environment), expected);
}

}  // namespace
}  // namespace varnok
