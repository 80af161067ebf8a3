/*
 * Checks how a bare program name becomes a full path below the given system folder, so that the
 * program started does not depend on a search through other folders.
 */
#include "core/storage/windows_system_program.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(WindowsSystemProgramTest, StartsProgramsFromTheSystemFolderOnly) {
  // PowerShell has its own subfolder; other names go directly below the system folder. An `.exe`
  // already present is not added twice, nor is a trailing backslash of the folder.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"C:\\Windows\\System32", "powershell",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows\\System32\\", "PowerShell.exe",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows\\System32", "diskpart", "C:\\Windows\\System32\\diskpart.exe"},
      {"D:\\WIN\\system32", "cmd.exe", "D:\\WIN\\system32\\cmd.exe"},
  };
  for (const auto& [folder, program, path] : cases)
    EXPECT_EQ(windows_system_program_path(folder, program), path) << program;
}

TEST(WindowsSystemProgramTest, RefusesNamesWithAFolder) {
  // `C:powershell` holds no slash but is still relative to the current folder of drive C, so the
  // colon has to be refused too.
  for (const char* program :
       {"", ".", "..", "..\\powershell", "tools/diskpart", "C:powershell", "\\\\host\\share\\x"}) {
    const Result<std::string> path = windows_system_program_path("C:\\Windows\\System32", program);
    ASSERT_FALSE(path) << program;
    EXPECT_EQ(path.error().kind(), ErrorKind::InvalidInput);
  }
  // Without a system folder there is no full path to build, so even a valid name fails.
  EXPECT_FALSE(windows_system_program_path("", "diskpart"));
}

}  // namespace
}  // namespace varnok
