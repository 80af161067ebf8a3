#include "platform/linux/linux_disk_listing.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// Device paths as the kernel shows them under /sys/block on real machines.
constexpr const char* kUsbReader =
    "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* kPciSdHost =
    "/sys/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/rtsx_pci_sdmmc.0/mmc_host/mmc0/"
    "mmc0:aaaa/block/mmcblk0";
constexpr const char* kUsbSdHost =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/rtsx_usb_sdmmc.2/mmc_host/mmc0/"
    "mmc0:59b4/block/mmcblk0";
constexpr const char* kNvme =
    "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* kSata =
    "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kVirtio = "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
constexpr const char* kLoop = "/sys/devices/virtual/block/loop0";

TEST(LinuxDiskListingTest, TransportComesFromTheInnermostBus) {
  const std::vector<std::pair<const char*, DiskTransport>> cases = {
      {kUsbReader, DiskTransport::Usb}, {kPciSdHost, DiskTransport::Mmc},
      {kUsbSdHost, DiskTransport::Mmc}, {kNvme, DiskTransport::Nvme},
      {kSata, DiskTransport::Sata},     {kVirtio, DiskTransport::Other},
      {kLoop, DiskTransport::Other},    {"", DiskTransport::Other},
  };
  for (const auto& [path, transport] : cases)
    EXPECT_EQ(disk_transport(path), transport) << path;
}

struct TargetCase {
  SysfsDisk disk;
  std::string display_name;
  StorageKind kind;
};

TEST(LinuxDiskListingTest, NamesAndClassifiesDisks) {
  const std::vector<TargetCase> cases = {
      {{"sdb", kUsbReader, 62333952, true, "Generic-", "SD/MMC          ", "0", ""},
       "Generic- SD/MMC [USB] [read-only] (/dev/sdb)",
       StorageKind::LikelySdCard},
      {{"sdc", kUsbReader, 60063744, false, "SanDisk ", "Cruzer Blade    ", "0", ""},
       "SanDisk Cruzer Blade [USB] (/dev/sdc)",
       StorageKind::UsbStorage},
      // Whole tokens only: "ASDF" holds "sd" but is no keyword.
      {{"sdd", kUsbReader, 1024, false, "ASDF    ", "Disk", "0", ""},
       "ASDF Disk [USB] (/dev/sdd)",
       StorageKind::UsbStorage},
      {{"mmcblk0", kPciSdHost, 31116288, false, "", "", "SD", "SD32G"},
       "SD32G [SD] (/dev/mmcblk0)",
       StorageKind::SdCard},
      {{"mmcblk0", kUsbSdHost, 31116288, false, "", "", "SD", ""},
       "Disk mmcblk0 [SD] (/dev/mmcblk0)",
       StorageKind::SdCard},
      {{"mmcblk1", kPciSdHost, 61071360, false, "", "", "MMC", "DG4032"},
       "DG4032 [MMC] (/dev/mmcblk1)",
       StorageKind::MmcCard},
      {{"nvme0n1", kNvme, 1000215216, false, "", "Samsung SSD 970 EVO Plus 500GB", "", ""},
       "Samsung SSD 970 EVO Plus 500GB [NVMe] (/dev/nvme0n1)",
       StorageKind::OtherStorage},
      {{"sda", kSata, 1000215216, false, "ATA     ", "Secure Digital Bridge", "0", ""},
       "ATA Secure Digital Bridge [SATA] (/dev/sda)",
       StorageKind::LikelySdCard},
      {{"vda", kVirtio, 536870912, false, "", "", "", ""},
       "Disk vda (/dev/vda)",
       StorageKind::OtherStorage},
  };
  for (const TargetCase& c : cases) {
    const FlashTarget target = linux_flash_target(c.disk);
    EXPECT_EQ(target.device, c.disk.name);
    EXPECT_EQ(target.display_name, c.display_name);
    EXPECT_EQ(target.size_bytes, c.disk.size_sectors * 512);
    EXPECT_EQ(target.storage_kind, c.kind) << c.display_name;
  }
}

std::vector<std::string> devices_of(const std::vector<FlashTarget>& targets) {
  std::vector<std::string> devices;
  for (const FlashTarget& target : targets)
    devices.push_back(target.device);
  return devices;
}

TEST(LinuxDiskListingTest, OffersRemovableAndHotPluggedDisksAndFixedOnesOnlyOnRequest) {
  const std::string sd_host_block =
      std::string(kPciSdHost).substr(0, std::string(kPciSdHost).rfind('/'));
  const std::vector<SysfsDisk> disks = {
      {"sdc", kUsbReader, 2048, false, "", "", "0", ""},
      {"sda", kSata, 2048, false, "", "", "0", ""},       // the system disk
      {"sdg", kUsbReader, 2048, false, "", "", "0", ""},  // a system running from a USB disk
      {"sde", kSata, 2048, false, "", "", "0", ""},       // an internal data disk
      // An internal card reader behind a SATA bridge: the medium is removable.
      {"sdf", kSata, 2048, false, "", "", "0", "", true},
      {"nvme0n1", kNvme, 2048, false, "", "", "", ""},
      {"vda", kVirtio, 2048, false, "", "", "", ""},
      {"sdb", kUsbReader, 0, false, "", "", "0", ""},     // a reader without a card
      {"sr0", kSata, 2048, true, "", "", "5", "", true},  // a DVD drive
      {"zram0", "/sys/devices/virtual/block/zram0", 2048, false, "", "", "", ""},
      {"loop0", kLoop, 2048, false, "", "", "", ""},
      {"loop1", "/sys/devices/virtual/block/loop1", 0, false, "", "", "", ""},
      {"mmcblk0", kPciSdHost, 2048, false, "", "", "SD", ""},
      // The board's own eMMC on an MMC host: a fixed disk, offered only with all disks.
      {"mmcblk2", kPciSdHost, 2048, false, "", "", "MMC", ""},
      // eMMC firmware areas: by their names and by sitting in their disk's folder.
      {"mmcblk0boot0", std::string(kPciSdHost) + "/mmcblk0boot0", 8192, false, "", "", "", ""},
      {"mmcblk0rpmb", sd_host_block + "/mmcblk0rpmb", 8192, false, "", "", "", ""},
      {"mmcblk0gp0", std::string(kPciSdHost) + "/mmcblk0gp0", 8192, false, "", "", "", ""},
      {"nvme1n1", "/sys/devices/virtual/nvme-subsystem/nvme-subsys1/nvme1n1", 2048, false, "", "",
       "", ""},
      // A size file whose byte count does not fit 64 bits (it would wrap to 0 bytes).
      {"sdd", kUsbReader, std::uint64_t{1} << 55, false, "", "", "0", ""},
  };
  struct Case {
    bool system_disk_known;
    bool all_disks;
    bool loops;
    std::vector<std::string> devices;
  };
  const std::vector<Case> cases = {
      {true, false, false, {"mmcblk0", "sdc", "sdf"}},
      {true, false, true, {"loop0", "mmcblk0", "sdc", "sdf"}},
      {true, true, false, {"mmcblk0", "mmcblk2", "nvme0n1", "nvme1n1", "sdc", "sde", "sdf", "vda"}},
      // A root on ZFS or an overlay names no disk: any fixed disk may hold the system.
      {false, true, false, {"mmcblk0", "sdc", "sdf"}},
  };
  for (const Case& c : cases) {
    const TargetSelection selection{{"sda", "sdg"}, {}, c.system_disk_known, c.all_disks, c.loops};
    EXPECT_EQ(devices_of(select_flash_targets(disks, selection)), c.devices)
        << "known " << c.system_disk_known << " all " << c.all_disks << " loops " << c.loops;
  }
}

}  // namespace
}  // namespace varnok
