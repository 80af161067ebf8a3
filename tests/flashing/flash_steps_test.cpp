/*
 * Checks check_before_elevating against real files in a scratch folder. One test runs a table of
 * image, ssid and password rows and compares each refusal's text with the expected one. The other,
 * built on POSIX systems only, takes away access to a folder and expects the permission error from
 * the system.
 */
#include "core/flashing/flash_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/scratch_dir.h"
#include "support/without_root.h"

namespace varnok {
namespace {

// Everything a flash would refuse at once is refused before a password is asked for, with the
// text the flash itself would give.
TEST(CheckBeforeElevatingTest, RefusesWhatTheFlashWouldRefuseAtOnce) {
  testing::ScratchDir scratch;
  const std::filesystem::path named = scratch.path() / "varnok-1.0.0-0123456789abcdef.img";
  const std::filesystem::path misnamed = scratch.path() / "image.img";
  const std::filesystem::path empty = scratch.path() / "varnok-1.0.0-fedcba9876543210.img";
  // Well named but never created, so its absence is the one thing to refuse.
  const std::filesystem::path missing = scratch.path() / "varnok-1.0.0-0000000000000000.img";
  std::ofstream(named) << "image";
  std::ofstream(misnamed) << "image";
  // Braces make a temporary that creates a zero-byte file and closes it; with parentheses this
  // would declare a new variable called empty.
  std::ofstream{empty};
  struct Case {
    std::string image;
    std::string ssid;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {" ", "", "", "Invalid input: image path is required"},
      {missing.string(), "", "", "Image file not found: " + missing.string()},
      {misnamed.string(), "", "",
       "Invalid input: image filename must match `varnok-<version>-<16 hex hash>.img` (or "
       ".img.gz/.img.zip)"},
      {empty.string(), "", "", "Image file is empty: " + empty.string()},
      {named.string(), "home", "short", "Invalid input: "},
      {named.string(), "home", "long enough", ""},
      {named.string(), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + c.ssid);
    const Status checked = check_before_elevating(c.image, c.ssid, c.password, std::nullopt);
    // The message is cut to the expected text's length: the "short" password row compares just the
    // 15 characters of "Invalid input: ".
    EXPECT_EQ(checked ? std::string() : checked.error().message().substr(0, c.error.size()),
              c.error);
  }
}

#ifndef _WIN32
// A folder this user may not enter hides an image that is there: not readable, not missing.
TEST(CheckBeforeElevatingTest, AnImageInAFolderThisUserCannotEnterIsNotReadable) {
  testing::ScratchDir scratch;
  const std::filesystem::path locked = scratch.path() / "locked";
  std::filesystem::create_directory(locked);
  // Written while the folder can still be entered; after the chmod to 0 an ordinary user could not
  // create it.
  std::ofstream(locked / "varnok-1.0.0-0123456789abcdef.img") << "image";
  ::chmod(scratch.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  const std::string image = (locked / "varnok-1.0.0-0123456789abcdef.img").string();
  // Mode 0 shuts out even the folder's owner. Root ignores mode bits, so there the folder stays
  // 0700, which bars other unprivileged users.
  if (::geteuid() != 0)
    ::chmod(locked.c_str(), 0);
  const std::string message = testing::without_root([&] {
    const Status checked = check_before_elevating(image, "", "", std::nullopt);
    return checked ? std::string("accepted") : checked.error().message();
  });
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(message, "I/O error: Permission denied (os error 13)");
}
#endif

}  // namespace
}  // namespace varnok
