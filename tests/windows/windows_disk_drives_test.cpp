#include "platform/windows/windows_disk_drives.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnok {
namespace {

std::uint32_t missing_disk_number(WindowsDiskDrives& drives) {
  const std::vector<std::uint32_t> numbers = drives.disk_numbers();
  std::uint32_t missing = 0;
  while (std::find(numbers.begin(), numbers.end(), missing) != numbers.end())
    ++missing;
  return missing;
}

// Wine has no removable drive to count media in (its PhysicalDrive0 answers the check with an
// error): a real count, a swap and an empty reader are shown only by the core's tests with
// captured answers. What wine shows is that a disk number no drive answers to tells nothing, so a
// card pinned at it cannot pass as the same.
TEST(WindowsDiskDrivesTest, ADiskNumberWithoutADriveTellsNothing) {
  WindowsDiskDrives drives;
  const std::uint32_t missing = missing_disk_number(drives);
  EXPECT_EQ(drives.medium(missing), MediumReport{});
}

// No volume lies on a disk that is not there: holding its volumes holds nothing and names no
// volume as busy, and a volume of another disk (wine's own) is never locked for it.
TEST(WindowsDiskDrivesTest, NoVolumeOfAnotherDiskIsHeldForADisk) {
  WindowsDiskDrives drives;
  const std::uint32_t missing = missing_disk_number(drives);
  const Result<VolumeHold> held = drives.hold_volumes(missing);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_NE(held->hold, nullptr);
  EXPECT_EQ(held->busy_volume, "");
}

}  // namespace
}  // namespace varnok
