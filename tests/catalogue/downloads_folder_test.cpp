#include "platform/linux/downloads_folder.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(DownloadsFolderTest, ReadsXdgDownloadDirFromUserDirs) {
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> folder;
  };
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

}  // namespace
}  // namespace varnok
