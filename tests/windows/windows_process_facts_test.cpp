/*
 * Checks the executable path and the Downloads folder that the program learns from Windows; the
 * path is asked for in two ways, which must agree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/downloads_folder.h"
#include "platform/process_identity.h"
#include "platform/windows/windows_running_process.h"

namespace varnok {
namespace {

TEST(WindowsProcessFactsTest, NamesTheRunningExecutable) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << *path;
  // Tied to the test binary's file name: renaming that target means changing this line.
  EXPECT_EQ(path->filename(), "varnok_tests.exe");

  WindowsRunningProcess process;
  const auto relaunch_path = process.executable_path();
  ASSERT_TRUE(relaunch_path) << relaunch_path.error().message();
  EXPECT_EQ(*relaunch_path, *path);
}

TEST(WindowsProcessFactsTest, TheDownloadsKnownFolderIsAnAbsolutePath) {
  const auto folder = system_downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute()) << *folder;
}

}  // namespace
}  // namespace varnok
