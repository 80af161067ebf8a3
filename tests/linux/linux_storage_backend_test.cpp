#include "platform/linux/linux_storage_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>

namespace varnok {
namespace {

namespace fs = std::filesystem;

// A copy of the parts of /sys a laptop shows: the system on LVM over NVMe, a btrfs SATA disk, a
// USB card reader with a card, an SD card on the PCI card reader, an attached loop device.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "varnok-sysfs-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    add_disk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "259:0",
             1000215216, {});
    add_partition("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 1, "259:1");
    add_partition("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 2, "259:2");
    add_partition("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 3, "259:3");
    add_disk("dm-0", "virtual/block/dm-0", "253:0", 900000000, {});
    link(root_ / "devices/virtual/block/dm-0/slaves/nvme0n1p3",
         root_ / "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p3");
    const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    add_disk("sda", sata, "8:0", 1953525168, {{"vendor", "ATA     "}, {"model", "WDC WD10"}});
    add_partition("sda", sata, 2, "8:2");
    const std::string usb =
        "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    add_disk("sdb", usb, "8:16", 62333952,
             {{"vendor", "Generic-"}, {"model", "SD/MMC          "}, {"type", "0"}});
    add_partition("sdb", usb, 1, "8:17");
    const std::string mmc =
        "pci0000:00/0000:00:1c.0/0000:02:00.0/rtsx_pci_sdmmc.0/mmc_host/mmc0/mmc0:aaaa/block/"
        "mmcblk0";
    add_disk("mmcblk0", mmc, "179:0", 31116288, {{"type", "SD"}, {"name", "SD32G"}});
    add_disk("mmcblk0boot0", mmc + "/mmcblk0boot0", "179:8", 8192, {});
    add_disk("loop0", "virtual/block/loop0", "7:0", 204800, {});
    add_disk("loop1", "virtual/block/loop1", "7:1", 0, {});
  }
  ~FakeSysfs() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }

  fs::path write_file(const std::string& name, const std::string& text) const {
    const fs::path path = root_ / name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
  }
  static void link(const fs::path& from, const fs::path& to) {
    fs::create_directories(from.parent_path());
    fs::create_directory_symlink(to, from);
  }

  void add_disk(const std::string& name, const std::string& device, const std::string& number,
                std::uint64_t size, const Attributes& attributes) {
    const fs::path node = root_ / "devices" / device;
    write(node / "dev", number);
    write(node / "size", std::to_string(size));
    write(node / "ro", "0");
    for (const auto& [key, value] : attributes)
      write(node / "device" / key, value);
    fs::create_directories(node / "slaves");
    link(root_ / "block" / name, node);
    link(root_ / "class/block" / name, node);
    link(root_ / "dev/block" / number, node);
  }

  void add_partition(const std::string& disk, const std::string& device, int number,
                     const std::string& device_number) {
    const std::string name = disk + (std::isdigit(disk.back()) ? "p" : "") + std::to_string(number);
    const fs::path node = root_ / "devices" / device / name;
    write(node / "dev", device_number);
    write(node / "partition", std::to_string(number));
    write(node / "start", std::to_string(2048 * number));
    write(node / "size", "2048");
    link(root_ / "class/block" / name, node);
    link(root_ / "dev/block" / device_number, node);
  }

  fs::path root_;
};

constexpr const char* kLvmSystem =
    "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
    "30 28 259:2 / /boot rw,relatime shared:60 - ext4 /dev/nvme0n1p2 rw\n"
    "31 30 259:1 / /boot/efi rw,relatime shared:62 - vfat /dev/nvme0n1p1 rw\n"
    "41 28 8:17 / /media/ann/BOOT rw,nosuid,nodev shared:80 - vfat /dev/sdb1 rw\n";
constexpr const char* kLvmRootOnly =
    "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n";
constexpr const char* kBtrfsSystem = "28 1 0:35 /@ / rw,relatime - btrfs /dev/sda2 rw\n";
constexpr const char* kZfsRoot = "28 1 0:40 / / rw - zfs rpool/ROOT/debian rw,xattr\n";
// A live session: an overlay root and the USB medium it started from.
constexpr const char* kLiveSession =
    "28 1 0:41 / / rw - overlay overlay rw,lowerdir=/run/live/rootfs/filesystem.squashfs\n"
    "29 28 8:17 / /run/live/medium ro - vfat /dev/sdb1 ro\n";
constexpr const char* kHomeOnCard =
    "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
    "35 28 8:17 / /home rw,relatime - ext4 /dev/sdb1 rw\n";

constexpr const char* kSwapHeader = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

std::vector<std::string> devices_of(const std::vector<FlashTarget>& targets) {
  std::vector<std::string> devices;
  for (const FlashTarget& target : targets)
    devices.push_back(target.device);
  return devices;
}

struct EnumerateCase {
  const char* mountinfo;
  std::string swaps;
  std::set<std::string> environment;  // the variables that are set
  bool all_disks_option;
  std::vector<std::string> devices;
};

TEST(LinuxStorageBackendTest, ListsRemovableTargetsAndNeverTheSystemDisks) {
  const FakeSysfs sysfs;
  const std::string all = kListAllDisksVariable;
  const std::string loops = kListLoopDevicesVariable;
  const std::vector<EnumerateCase> cases = {
      // The internal SATA disk stays out; a mounted card stays listed; eMMC boot areas never.
      {kLvmSystem, kSwapHeader, {}, false, {"mmcblk0", "sdb"}},
      {kLvmSystem, kSwapHeader, {loops}, false, {"loop0", "mmcblk0", "sdb"}},
      // LVM root resolves through dm-0's slave to the NVMe disk, which stays out even so.
      {kLvmSystem, kSwapHeader, {all}, false, {"mmcblk0", "sda", "sdb"}},
      {kLvmRootOnly, "", {}, true, {"mmcblk0", "sda", "sdb"}},
      // btrfs shows an anonymous device number; its source names the partition.
      {kBtrfsSystem, "", {all}, false, {"mmcblk0", "nvme0n1", "sdb"}},
      // No disk under "/": all disks cannot be had, the fixed-disk rule stays.
      {kZfsRoot, "", {all}, false, {"mmcblk0", "sdb"}},
      {kLiveSession, "", {all}, true, {"mmcblk0"}},
      {kHomeOnCard, "", {}, false, {"mmcblk0"}},
      // Active swap on the card's partition, and a swap file in a folder of the card.
      {kLvmSystem,
       std::string(kSwapHeader) + "/dev/sdb1 partition\t1024\t0\t-2\n",
       {},
       false,
       {"mmcblk0"}},
      {kLvmSystem,
       std::string(kSwapHeader) + "/media/ann/BOOT/swap\\040file file\t1024\t0\t-2\n",
       {all},
       false,
       {"mmcblk0", "sda"}},
  };
  for (const EnumerateCase& c : cases) {
    LinuxSystemView view;
    view.sys_root = sysfs.root();
    view.mountinfo = sysfs.write_file("mountinfo", c.mountinfo);
    view.swaps = sysfs.write_file("swaps", c.swaps);
    // No device nodes: the machine's own /dev/sda2 must not decide the answer.
    view.dev_root = sysfs.root() / "no-device-nodes";
    view.list_all_disks = c.all_disks_option;
    const std::set<std::string> variables = c.environment;
    view.environment = [variables](std::string_view name) -> std::optional<std::string> {
      if (variables.contains(std::string(name)))
        return "1";
      return std::nullopt;
    };
    LinuxStorageBackend backend(view);
    const Result<std::vector<FlashTarget>> targets = backend.enumerate_flash_targets();
    ASSERT_TRUE(targets) << targets.error().message();
    EXPECT_EQ(devices_of(*targets), c.devices) << c.mountinfo << c.swaps;
  }
}

// After the write only the target's table is read again: another disk's trouble (one that
// went away, one the kernel refuses) cannot fail a card that was written and verified.
TEST(LinuxStorageBackendTest, RescanAfterWritingLeavesOtherDisksAlone) {
  const FakeSysfs sysfs;
  LinuxSystemView view;
  view.sys_root = sysfs.root();
  view.mountinfo = sysfs.write_file("mountinfo", kLvmSystem);
  view.swaps = sysfs.write_file("swaps", kSwapHeader);
  std::vector<fs::path> rescanned;
  view.rescan = [&rescanned](const fs::path& path) -> Status {
    rescanned.push_back(path);
    return fail(AppError::io(IoError::from_errno(EIO)));
  };
  LinuxStorageBackend backend(view);
  EXPECT_TRUE(backend.rescan_disks());
  EXPECT_EQ(rescanned, std::vector<fs::path>{});
}

TEST(LinuxStorageBackendTest, ListingFailsWhenMountsCannotBeRead) {
  const FakeSysfs sysfs;
  LinuxSystemView view;
  view.sys_root = sysfs.root();
  view.mountinfo = sysfs.root() / "missing";
  const Result<std::vector<FlashTarget>> targets =
      LinuxStorageBackend(view).enumerate_flash_targets();
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().kind(), ErrorKind::Io);
}

// The MMC driver tells a card's own write protection (its lock switch) from a read-only mode set
// by software; only the first names the switch, and either refuses the card before anything.
TEST(LinuxStorageBackendTest, AReadOnlyCardNamesTheLockSwitchOnlyWhenTheCardReportsIt) {
  struct Case {
    const char* forced_read_only;
    std::string message;
  };
  const Case cases[] = {
      {"0",
       "Invalid input: The SD card mmcblk0 is write-protected: slide the lock switch on the card "
       "or "
       "adapter away from LOCK and try again."},
      {"1",
       "Invalid input: The SD card mmcblk0 is read-only: the system will not write to it. Make it "
       "writable and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced_read_only);
    const FakeSysfs sysfs;
    sysfs.write_file("block/mmcblk0/ro", "1\n");
    sysfs.write_file("block/mmcblk0/force_ro", std::string(c.forced_read_only) + "\n");
    LinuxSystemView view;
    view.sys_root = sysfs.root();
    view.mountinfo = sysfs.write_file("mountinfo", kLvmSystem);
    view.sleep = [](std::chrono::milliseconds) {};
    const CleanStatus cleaned = LinuxStorageBackend(view).clean_disk("mmcblk0");
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().error.message(), c.message);
    EXPECT_FALSE(cleaned.error().card_written);
  }
}

TEST(LinuxStorageBackendTest, RejectsIdentifiersBeforeTouchingAnything) {
  LinuxSystemView view;
  view.sys_root = "/nonexistent";
  view.sleep = [](std::chrono::milliseconds) {};
  LinuxStorageBackend backend(view);
  EXPECT_EQ(backend.raw_device_path("sdb"), fs::path("/dev/sdb"));
  const std::string bad_target = "Invalid input: invalid Linux target device identifier";
  EXPECT_EQ(backend.raw_device_path("../sda").error().message(), bad_target);
  EXPECT_EQ(backend.clean_disk("sdb/").error().error.message(), bad_target);
  EXPECT_EQ(backend.safely_unmount("").error().message(), bad_target);
  EXPECT_EQ(backend.find_fat_partition("/dev/sdb").error().message(), bad_target);
  EXPECT_EQ(backend.mount_partition({"sdb"}).error().message(),
            "Invalid input: invalid partition identifier");
}

}  // namespace
}  // namespace varnok
