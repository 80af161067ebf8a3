#include "platform/windows/windows_disk_drives.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnok {
namespace {

// Wine has no removable drive to count media in (its PhysicalDrive0 answers the check with an
// error): a real count, a swap and an empty reader are shown only by the core's tests with
// captured answers. What wine shows is that a disk number no drive answers to tells nothing, so a
// card pinned at it cannot pass as the same.
TEST(WindowsDiskDrivesTest, ADiskNumberWithoutADriveTellsNothing) {
  WindowsDiskDrives drives;
  const std::vector<std::uint32_t> numbers = drives.disk_numbers();
  std::uint32_t missing = 0;
  while (std::find(numbers.begin(), numbers.end(), missing) != numbers.end())
    ++missing;
  EXPECT_EQ(drives.medium(missing), MediumReport{});
}

}  // namespace
}  // namespace varnok
