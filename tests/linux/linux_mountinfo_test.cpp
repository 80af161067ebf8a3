#include "platform/linux/linux_mountinfo.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// Captured from a laptop with LVM on NVMe, a btrfs data disk and a card mounted by the desktop.
constexpr const char* kMountinfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw,errors=remount-ro\n"
    "30 28 259:2 / /boot rw,relatime shared:60 - ext4 /dev/nvme0n1p2 rw\n"
    "31 30 259:1 / /boot/efi rw,relatime shared:62 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
    "40 28 0:35 /@data /data rw,relatime shared:70 - btrfs /dev/sda2 rw,space_cache=v2\n"
    "41 28 8:17 / /media/ann/BOOT\\040CARD rw,nosuid,nodev shared:80 - vfat /dev/sdb1 rw\n"
    "42 41 8:18 / /media/ann/BOOT\\040CARD/root rw shared:81 - ext4 /dev/sdb2 rw\n"
    "43 28 8:33 / /bootleg rw - ext4 /dev/sdc1 rw\n"
    "this line is not mountinfo\n"
    "44 28 x:1 / /broken rw - ext4 /dev/sdz1 rw\n";

TEST(LinuxMountinfoTest, ParsesEntriesAndUnescapesPaths) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[1].device, (DeviceNumber{253, 0}));
  EXPECT_EQ(mounts[1].mount_point, "/");
  EXPECT_EQ(mounts[1].source, "/dev/mapper/vg-root");
  EXPECT_EQ(mounts[3].fs_type, "vfat");
  EXPECT_EQ(mounts[4].device, (DeviceNumber{0, 35}));
  EXPECT_EQ(mounts[5].mount_point, "/media/ann/BOOT CARD");
  EXPECT_EQ(mounts[5].source, "/dev/sdb1");
}

TEST(LinuxMountinfoTest, SystemMountsAreRootBootAndEfi) {
  std::vector<std::string> points;
  for (const MountEntry& mount : system_mounts(parse_mountinfo(kMountinfo)))
    points.push_back(mount.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot", "/boot/efi"}));
}

TEST(LinuxMountinfoTest, FindsMountsOfADiskNewestFirst) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kMountinfo);
  std::vector<std::string> points;
  for (const MountEntry& mount : mounts_of_devices(mounts, {{8, 17}, {8, 18}}, {}))
    points.push_back(mount.mount_point);
  EXPECT_EQ(points,
            (std::vector<std::string>{"/media/ann/BOOT CARD/root", "/media/ann/BOOT CARD"}));

  const std::vector<MountEntry> by_source = mounts_of_devices(mounts, {}, {"/dev/sda2"});
  ASSERT_EQ(by_source.size(), 1u);
  EXPECT_EQ(by_source[0].mount_point, "/data");
}

TEST(LinuxMountinfoTest, ParsesDeviceNumbers) {
  DeviceNumber number;
  EXPECT_TRUE(parse_device_number("259:12", number));
  EXPECT_EQ(number, (DeviceNumber{259, 12}));
  for (const char* bad : {"", "8", "8:", ":1", "8:1x", "-8:1"})
    EXPECT_FALSE(parse_device_number(bad, number)) << bad;
}

}  // namespace
}  // namespace varnok
