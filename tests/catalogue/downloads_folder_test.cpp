/*
 * Checks how the Linux Downloads folder is worked out: first the parsing of user-dirs.dirs text
 * against a given home path, then the search for that file in real directories. Both report a
 * disabled folder as std::nullopt.
 */
#include "platform/linux/downloads_folder.h"

#include <gtest/gtest.h>

#include "fake_image_module.h"

namespace varnok {
namespace {

TEST(DownloadsFolderTest, ReadsXdgDownloadDirFromUserDirs) {
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> folder;
  };
  // A value counts only when it is quoted and is either absolute or starts with $HOME/, which
  // becomes /home/u. A bare $HOME gives nothing, while $HOME/ still names the home folder.
  const Case cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/data/Down loads\"\r\n", "/data/Down loads"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/T\\\"x\"", "/home/u/T\"x"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/u/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_dir_from_user_dirs(c.text, "/home/u"), c.folder) << c.text;
  }
}

TEST(DownloadsFolderTest, DefaultsToDownloadsInTheHomeWithoutUserDirs) {
  const testing::ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  const std::filesystem::path config = scratch.path() / "config";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(config);

  // These three calls rely on neither directory holding a user-dirs.dirs yet, so they must stay
  // ahead of the writes below.
  EXPECT_EQ(downloads_folder_of(home, std::nullopt), home / "Downloads");
  EXPECT_EQ(downloads_folder_of(home, config), home / "Downloads");
  EXPECT_EQ(downloads_folder_of(std::nullopt, config), std::nullopt);

  testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloads_folder_of(home, std::nullopt), home / "Fetched");
  // XDG_CONFIG_HOME wins over ~/.config, and a file that disables the folder is obeyed.
  testing::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME\"\n");
  EXPECT_EQ(downloads_folder_of(home, config), std::nullopt);
}

}  // namespace
}  // namespace varnok
