/*
 * Describes disks by hand, without reading the machine's own, and checks the reason
 * why_not_offered gives for each. No value means that the disk is offered. The first test also
 * passes the same disks to select_flash_targets, so that listing and diagnosis can't drift apart.
 * The second changes one selection step by step to see what the request for all disks opens up.
 */
#include <gtest/gtest.h>

#include "platform/linux/linux_disk_listing.h"

namespace varnok {
namespace {

// Also used for sdc, sdd and sde, so for those the reason has to come from the name, the size or
// the removable flag and not from the path.
constexpr const char* kUsbReader =
    "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* kSata =
    "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kNvme =
    "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* kEmmc =
    "/sys/devices/platform/soc/fe340000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1";
constexpr const char* kEmmcBoot =
    "/sys/devices/platform/soc/fe340000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1/mmcblk1boot0";
constexpr const char* kCdrom =
    "/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0";

SysfsDisk disk(std::string name, std::string path, std::uint64_t sectors, bool removable = false,
               std::string card_type = "") {
  SysfsDisk d;
  d.name = std::move(name);
  d.device_path = std::move(path);
  d.size_sectors = sectors;
  d.removable = removable;
  d.card_type = std::move(card_type);
  return d;
}

// One disk per rule of the listing: the diagnosis names the rule that left each disk out, and
// nothing for a disk that is offered.
TEST(DiskExclusion, NamesTheOneRuleThatLeavesEachDiskOut) {
  TargetSelection selection;
  // Both disks belong to the running system but in different ways, and the use recorded for each
  // decides the wording: "/" gives the mounted text and "swap" the swapping one.
  selection.system_disks = {"nvme0n1", "sdc"};
  selection.system_uses = {{"nvme0n1", "/"}, {"sdc", "swap"}};
  selection.system_disk_known = true;
  const struct {
    SysfsDisk disk;
    std::optional<std::string> reason;
  } cases[] = {
      {disk("sdb", kUsbReader, 62'333'952, true), std::nullopt},
      {disk("nvme0n1", kNvme, 1'000'215'216), "the running system runs from it (mounted on /)"},
      {disk("sdc", kUsbReader, 62'333'952), "the running system swaps to it"},
      {disk("sdd", kUsbReader, 0, true), "no medium in the drive"},
      {disk("sde", kUsbReader, 0, false), "its size is 0"},
      {disk("sda", kSata, 500'118'192), "a SATA fixed internal disk; offered with --all-disks"},
      {disk("mmcblk1", kEmmc, 30'535'680, false, "MMC"),
       "an eMMC soldered to the board, not a card; offered with --all-disks"},
      {disk("mmcblk1boot0", kEmmcBoot, 8192, false, "MMC"),
       "hidden by the rule for eMMC firmware areas: a boot or RPMB area is part of another disk, "
       "never a disk of its own"},
      {disk("loop0", "/sys/devices/virtual/block/loop0", 2048),
       "a loop device; listed only when VARNOK_LIST_LOOP_DEVICES is set"},
      {disk("zram0", "/sys/devices/virtual/block/zram0", 2048), "a RAM disk, not a card"},
      {disk("dm-0", "/sys/devices/virtual/block/dm-0", 2048),
       "a device-mapper volume (LVM or encryption) built on other disks, not a card"},
      {disk("md0", "/sys/devices/virtual/block/md0", 2048),
       "a software RAID built on other disks, not a card"},
      {disk("sr0", kCdrom, 2048, true, "5"), "an optical drive"},
  };
  std::vector<SysfsDisk> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk.name);
    EXPECT_EQ(why_not_offered(c.disk, selection), c.reason);
    all.push_back(c.disk);
  }
  // The listing and the diagnosis apply the same rules.
  const std::vector<FlashTarget> offered = select_flash_targets(all, selection);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].device, "sdb");
}

TEST(DiskExclusion, SaysWhatTheRequestForAllDisksChanges) {
  const SysfsDisk sata = disk("sda", kSata, 500'118'192);
  TargetSelection selection;
  selection.list_all_disks = true;
  selection.system_disk_known = true;
  EXPECT_EQ(why_not_offered(sata, selection), std::nullopt);
  // Without knowing the system disk, a fixed internal disk might be the one in use, so the same
  // request is now refused.
  selection.system_disk_known = false;
  EXPECT_EQ(why_not_offered(sata, selection),
            "a SATA fixed internal disk; not offered even with --all-disks, since the disk the "
            "system runs from is not known");
  // The system disk is still unknown here. That blocks the SATA disk but not a loop device once
  // loop devices are asked for.
  selection.list_loop_devices = true;
  EXPECT_EQ(why_not_offered(disk("loop0", "/sys/devices/virtual/block/loop0", 2048), selection),
            std::nullopt);
}

}  // namespace
}  // namespace varnok
