/*
 * Feeds text in the format of the kernel's mount and swap tables to the parsers, and checks the
 * entries and the queries run on them. The mount tests share one table: parse_mountinfo turns it
 * into a list in line order, and system_mounts, mounts_inside and mounts_of_devices pick from that
 * list. Entries are addressed by index, so adding or moving a line in the table changes what
 * mounts[2], mounts[5] or mounts[6] stand for.
 */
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
    "45 28 8:49 / /home rw - ext4 /dev/sdd1 rw\n"
    "46 28 8:65 / /run/live/medium ro - iso9660 /dev/sde1 ro\n"
    "this line is not mountinfo\n"
    "44 28 x:1 / /broken rw - ext4 /dev/sdz1 rw\n";

TEST(LinuxMountinfoTest, ParsesEntriesAndUnescapesPaths) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kMountinfo);
  // Twelve lines give ten entries: the line of plain words and the one with x:1 as its device
  // number are dropped without failing the rest.
  ASSERT_EQ(mounts.size(), 10u);
  EXPECT_EQ(mounts[1].device, (DeviceNumber{253, 0}));
  EXPECT_EQ(mounts[1].mount_point, "/");
  EXPECT_EQ(mounts[1].source, "/dev/mapper/vg-root");
  EXPECT_EQ(mounts[3].fs_type, "vfat");
  // btrfs reports an anonymous device number with major 0, so only the source, /dev/sda2, leads
  // back to the disk.
  EXPECT_EQ(mounts[4].device, (DeviceNumber{0, 35}));
  EXPECT_EQ(mounts[5].mount_point, "/media/ann/BOOT CARD");
  EXPECT_EQ(mounts[5].source, "/dev/sdb1");
  EXPECT_EQ(mounts[6].id, 42u);
  EXPECT_EQ(mounts[6].parent_id, 41u);
}

std::vector<std::string> mount_points(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> points;
  for (const MountEntry& mount : mounts)
    points.push_back(mount.mount_point);
  return points;
}

TEST(LinuxMountinfoTest, SystemMountsAreTheSystemsFoldersAndALiveMedium) {
  // /bootleg must stay out although its name begins with /boot, as must /data and the card under
  // /media.
  EXPECT_EQ(mount_points(system_mounts(parse_mountinfo(kMountinfo))),
            (std::vector<std::string>{"/", "/boot", "/boot/efi", "/home", "/run/live/medium"}));
}

TEST(LinuxMountinfoTest, FindsTheMountsMadeInsideAMount) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kMountinfo);
  EXPECT_EQ(mount_points(mounts_inside(mounts, mounts[5])),
            (std::vector<std::string>{"/media/ann/BOOT CARD/root"}));
  EXPECT_EQ(mount_points(mounts_inside(mounts, mounts[6])), (std::vector<std::string>{}));
  // /boot/efi lies inside /boot, while /bootleg only shares its first letters, so a bare prefix
  // comparison would give one mount too many.
  EXPECT_EQ(mount_points(mounts_inside(mounts, mounts[2])),
            (std::vector<std::string>{"/boot/efi"}));
}

TEST(LinuxMountinfoTest, ParsesActiveSwapAreas) {
  const std::vector<SwapEntry> swaps = parse_swaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/nvme0n1p3                          partition\t8388604\t\t0\t\t-2\n"
      "/var/swap\\040file\t\t\t\t\tfile\t\t1048572\t\t0\t\t-3\n"
      "not a swap line\n");
  ASSERT_EQ(swaps.size(), 2u);
  EXPECT_EQ(swaps[0].path, "/dev/nvme0n1p3");
  EXPECT_FALSE(swaps[0].is_file);
  EXPECT_EQ(swaps[1].path, "/var/swap file");
  EXPECT_TRUE(swaps[1].is_file);
}

TEST(LinuxMountinfoTest, FindsMountsOfADiskNewestFirst) {
  const std::vector<MountEntry> mounts = parse_mountinfo(kMountinfo);
  // Entry 42 is mounted inside entry 41, so it has to come first: the outer mount cannot be
  // unmounted while the inner one is in place. No sources are passed, so the device numbers alone
  // select here.
  EXPECT_EQ(mount_points(mounts_of_devices(mounts, {{8, 17}, {8, 18}}, {})),
            (std::vector<std::string>{"/media/ann/BOOT CARD/root", "/media/ann/BOOT CARD"}));

  const std::vector<MountEntry> by_source = mounts_of_devices(mounts, {}, {"/dev/sda2"});
  ASSERT_EQ(by_source.size(), 1u);
  EXPECT_EQ(by_source[0].mount_point, "/data");
}

TEST(LinuxMountinfoTest, ParsesDeviceNumbers) {
  DeviceNumber number;
  EXPECT_TRUE(parse_device_number("259:12", number));
  EXPECT_EQ(number, (DeviceNumber{259, 12}));
  // Both numbers must be there and nothing may follow them: "8:" lacks the minor number, ":1" the
  // major, and "8:1x" has a letter left over.
  for (const char* bad : {"", "8", "8:", ":1", "8:1x", "-8:1"})
    EXPECT_FALSE(parse_device_number(bad, number)) << bad;
}

}  // namespace
}  // namespace varnok
