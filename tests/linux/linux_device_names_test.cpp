/*
 * Checks the two text forms that name Linux storage: a bare kernel disk name, which turns into a
 * path under /dev, and a disk:number partition identifier. Malformed text has to come back as an
 * error with one fixed message per form, whatever is wrong with it.
 */
#include "platform/linux/linux_device_names.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(LinuxDeviceNamesTest, TargetsAreKernelDiskNames) {
  for (const char* good : {"sdb", "mmcblk0", "nvme0n1", "loop7", "dm-0"}) {
    const Result<std::string> parsed = parse_linux_target_device(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(*parsed, good);
    EXPECT_EQ(linux_raw_device_path(*parsed), std::string("/dev/") + good);
  }
  for (const char* bad : {"", "/dev/sdb", "..", "../sda", "sdb/..", "sd b", "sdb\n"}) {
    const Result<std::string> parsed = parse_linux_target_device(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "Invalid input: invalid Linux target device identifier");
  }
}

TEST(LinuxDeviceNamesTest, PartitionIdentifiersRoundTrip) {
  const PartitionId id = format_linux_partition_id({"mmcblk0", 1});
  EXPECT_EQ(id.text, "mmcblk0:1");
  EXPECT_EQ(parse_linux_partition_id(id), (LinuxPartitionRef{"mmcblk0", 1}));
  // Parsing is looser than formatting: a plus sign before the number is accepted.
  EXPECT_EQ(parse_linux_partition_id({"sdb:+2"}), (LinuxPartitionRef{"sdb", 2}));
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value, and must be refused rather
  // than wrap to 0.
  for (const char* bad :
       {"sdb", "sdb:1:0", "sdb:x", ":1", "sdb:", "a/b:1", "sdb:-1", "sdb: 1", "sdb:4294967296"}) {
    const Result<LinuxPartitionRef> parsed = parse_linux_partition_id({bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "Invalid input: invalid partition identifier");
  }
}

}  // namespace
}  // namespace varnok
