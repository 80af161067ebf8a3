#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "core/flashing/wifi_config.h"
#include "platform/linux/child_process.h"
#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_mountinfo.h"
#include "platform/linux/linux_storage_backend.h"
#include "platform/linux/linux_sysfs.h"
#include "platform/linux/linux_text_file.h"
#include "platform/linux/linux_unique_fd.h"
#include "platform/linux/posix_command_runner.h"
#include "platform/linux/user_space_fat.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFatOffset = 1 * kMiB;
constexpr std::uint64_t kFatSize = 33 * kMiB;
constexpr std::uint64_t kExtOffset = kFatOffset + kFatSize;
constexpr std::uint64_t kExtSize = 8 * kMiB;
constexpr std::uint64_t kImageSize = kExtOffset + kExtSize + kMiB;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
    output += buffer.data();
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output;
}

std::string why_loop_devices_are_unusable() {
  if (::geteuid() != 0)
    return "needs root to attach loop devices";
  if (!fs::exists("/dev/loop-control"))
    return "no /dev/loop-control on this machine";
  for (const char* tool : {"losetup", "sfdisk", "mkfs.vfat", "mkfs.ext4", "mtype", "debugfs"}) {
    if (!run(std::string("command -v ") + tool))
      return std::string("needs ") + tool;
  }
  return {};
}

bool is_mounted(const fs::path& folder) {
  for (const MountEntry& mount : parse_mountinfo(read_text_file("/proc/self/mountinfo").value()))
    if (mount.mount_point == folder.string())
      return true;
  return false;
}

// Every mount namespace made while a card's volume is mounted starts with a copy of that mount,
// and the card is then rightly refused as mounted in another session. So a test that makes a
// namespace holds this machine-wide lock alone and every other card test shares it: no card test,
// in this process or in another (ctest runs them side by side, other checkouts on this machine
// too), meets a namespace that another test made.
class NamespaceLock {
 public:
  NamespaceLock()
      : fd_(::open((fs::temp_directory_path() / "varnok-mount-namespaces.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    take(LOCK_SH);
  }
  bool valid() const { return fd_.valid(); }
  // Waits until no other card test runs anywhere on the machine.
  void make_exclusive() { take(LOCK_EX); }

 private:
  void take(int mode) {
    while (fd_.valid() && ::flock(fd_.get(), mode) != 0 && errno == EINTR) {
    }
  }

  UniqueFd fd_;
};

// A shell in a mount namespace of its own, made by unshare(1), that runs `setup` there and then
// sleeps. Construction returns once `setup` has finished; destruction kills the shell and waits
// until it has exited, and with it the namespace and every mount in it are gone.
class NamespaceShell {
 public:
  NamespaceShell(const std::string& propagation, const std::string& setup) {
    Result<Pipe> pipe = make_pipe();
    if (!pipe)
      return;
    const Result<pid_t> pid = spawn_program({"unshare",
                                             {"-m", "--propagation", propagation, "sh", "-c",
                                              setup + " && echo ready && exec sleep infinity"},
                                             std::nullopt},
                                            -1, pipe->write_end.get(), STDERR_FILENO);
    if (!pid)
      return;
    pid_ = *pid;
    child_.emplace(pid_);
    pipe->write_end.reset();
    // The line arrives once the setup is done; the end of the pipe comes instead if it failed.
    std::string line;
    char next = 0;
    for (;;) {
      const ssize_t count = ::read(pipe->read_end.get(), &next, 1);
      if (count < 0 && errno == EINTR)
        continue;
      if (count != 1 || next == '\n')
        break;
      line += next;
    }
    ready_ = line == "ready";
  }
  ~NamespaceShell() {
    if (child_)
      ::kill(pid_, SIGKILL);
  }
  NamespaceShell(const NamespaceShell&) = delete;
  NamespaceShell& operator=(const NamespaceShell&) = delete;

  bool ready() const { return ready_; }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  // Destroyed after the kill: waits for the shell.
  std::optional<Child> child_;
};

// A card image like the ones the device boots from: MBR, a FAT32 boot partition, an ext4 root,
// attached without partition scanning so that the kernel makes no partition devices.
class CardOnLoopDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = why_loop_devices_are_unusable(); !reason.empty())
      GTEST_SKIP() << reason;
    namespaces_.emplace();
    ASSERT_TRUE(namespaces_->valid()) << "cannot open the mount namespace lock";
    std::string pattern = (fs::temp_directory_path() / "varnok-card-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    image_ = folder_ / "card.img";
    const std::string fat = (folder_ / "fat.img").string();
    const std::string ext = (folder_ / "ext.img").string();
    ASSERT_TRUE(run("truncate -s " + std::to_string(kImageSize) + " " + image_.string()));
    ASSERT_TRUE(run("printf 'label: dos\\nstart=" + std::to_string(kFatOffset / 512) +
                    ", size=" + std::to_string(kFatSize / 512) + ", type=c\\nstart=" +
                    std::to_string(kExtOffset / 512) + ", size=" + std::to_string(kExtSize / 512) +
                    ", type=83\\n' | sfdisk -q " + image_.string()));
    ASSERT_TRUE(run("mkfs.vfat -F 32 -n BOOT -C " + fat + " " + std::to_string(kFatSize / 1024)));
    // Inode tables initialised now, not by the kernel in the background while a test compares
    // the card's bytes.
    ASSERT_TRUE(run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + ext + " " +
                    std::to_string(kExtSize / 1024)));
    ASSERT_TRUE(run("dd if=" + fat + " of=" + image_.string() +
                    " bs=1M seek=" + std::to_string(kFatOffset / kMiB) + " conv=notrunc"));
    ASSERT_TRUE(run("dd if=" + ext + " of=" + image_.string() +
                    " bs=1M seek=" + std::to_string(kExtOffset / kMiB) + " conv=notrunc"));
    const std::string loop = capture(std::string("losetup -f --show ") +
                                     (scan_partitions() ? "-P " : "") + image_.string());
    ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
    loop_name_ = fs::path(loop).filename().string();

    view_.sleep = [this](std::chrono::milliseconds) { ++pauses_; };
    view_.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == kListLoopDevicesVariable)
        return "1";
      return std::nullopt;
    };
  }

  void TearDown() override {
    if (!loop_name_.empty()) {
      // Whatever a failed test left mounted or attached over the card goes first.
      LinuxStorageBackend(view_).safely_unmount(loop_name_);
      run("losetup -d /dev/" + loop_name_);
    }
    std::error_code ignored;
    if (!folder_.empty())
      fs::remove_all(folder_, ignored);
  }

  virtual bool scan_partitions() const { return false; }

  // The bytes of a partition as they now stand in the image file.
  std::string extract(std::uint64_t offset, std::uint64_t size, const std::string& name) {
    const std::string path = (folder_ / name).string();
    run("dd if=" + image_.string() + " of=" + path +
        " bs=1M skip=" + std::to_string(offset / kMiB) + " count=" + std::to_string(size / kMiB));
    return path;
  }

  // Every byte of the card once the system has written out what it held back: a mount through a
  // partition loop reaches the image file in stages, one sync per stage.
  std::string card_digest() {
    std::string previous;
    for (int round = 0; round < 10; ++round) {
      ::sync();
      std::string digest = capture("sha256sum " + image_.string());
      if (digest == previous)
        return digest;
      previous = std::move(digest);
    }
    return previous;
  }

  // Released last, once TearDown has taken down what the test mounted.
  std::optional<NamespaceLock> namespaces_;
  fs::path folder_;
  fs::path image_;
  std::string loop_name_;
  LinuxSystemView view_;
  int pauses_ = 0;
};

// A folder of the card held open the way a program in it would.
UniqueFd use_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST_F(CardOnLoopDevice, IsListedOnlyWhenLoopDevicesAreAskedFor) {
  const auto listed = [&](const LinuxSystemView& view) -> std::optional<FlashTarget> {
    const auto targets = LinuxStorageBackend(view).enumerate_flash_targets();
    EXPECT_TRUE(targets) << targets.error().message();
    for (const FlashTarget& target : targets.value_or(std::vector<FlashTarget>{}))
      if (target.device == loop_name_)
        return target;
    return std::nullopt;
  };
  const std::optional<FlashTarget> target = listed(view_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->size_bytes, kImageSize);
  EXPECT_EQ(target->display_name, "Disk " + loop_name_ + " (/dev/" + loop_name_ + ")");
  EXPECT_EQ(target->storage_kind, StorageKind::OtherStorage);

  LinuxSystemView without = view_;
  without.environment = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_FALSE(listed(without));
}

TEST_F(CardOnLoopDevice, FindsTheFatPartitionWithoutPartitionDevices) {
  std::vector<fs::path> rescanned;
  LinuxSystemView view = view_;
  view.rescan = [&rescanned](const fs::path& path) {
    rescanned.push_back(path);
    return rescan_partition_table(path);
  };
  LinuxStorageBackend backend(view);
  ASSERT_TRUE(backend.rescan_disks());
  const Result<PartitionId> partition = backend.find_fat_partition(loop_name_);
  ASSERT_TRUE(partition) << partition.error().message();
  EXPECT_EQ(partition->text, loop_name_ + ":1");
  EXPECT_EQ(pauses_, 0);
  // The kernel read the table again of this card only.
  EXPECT_EQ(rescanned, std::vector<fs::path>{"/dev/" + loop_name_});
}

// A card still in use is refused before anything of it changes: its mounts stay, its bytes stay.
TEST_F(CardOnLoopDevice, CleaningRefusesACardInUseAndChangesNothing) {
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  const fs::path inner = *root / "inner";
  fs::create_directory(inner);
  UniqueFd user = use_folder(*root);
  ASSERT_TRUE(user.valid());
  ASSERT_TRUE(run("mount -t tmpfs varnok-test " + inner.string()));
  const std::string before = card_digest();

  struct Holder {
    std::string why;
    std::function<void()> release;
  };
  const std::vector<Holder> holders = {
      {root->string() + " has " + inner.string() + " mounted inside it",
       [&] { run("umount " + inner.string()); }},
      {root->string() + " is busy (a program has a file or folder open there)",
       [&] { user.reset(); }},
  };
  for (const Holder& holder : holders) {
    const CleanStatus cleaned = backend.clean_disk(loop_name_);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().error.message(),
              "I/O error: /dev/" + loop_name_ + " is in use: " + holder.why +
                  "; close what uses it and try again (os error 16)");
    EXPECT_TRUE(is_mounted(*root));
    EXPECT_EQ(card_digest(), before);
    holder.release();
  }
  const CleanStatus cleaned = backend.clean_disk(loop_name_);
  ASSERT_TRUE(cleaned) << cleaned.error().error.message();
  EXPECT_FALSE(is_mounted(*root));
}

// "Safe to remove" only when the card's volumes are really gone.
TEST_F(CardOnLoopDevice, SafeUnmountFailsWhileAVolumeIsInUse) {
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  UniqueFd user = use_folder(*root);
  ASSERT_TRUE(user.valid());
  const Status unmounted = backend.safely_unmount(loop_name_);
  ASSERT_FALSE(unmounted);
  ASSERT_NE(unmounted.error().io_error(), nullptr);
  EXPECT_EQ(unmounted.error().io_error()->os_code(), EBUSY);
  EXPECT_TRUE(is_mounted(*root));

  user.reset();
  ASSERT_TRUE(backend.safely_unmount(loop_name_));
  EXPECT_FALSE(is_mounted(*root));
}

TEST_F(CardOnLoopDevice, MountsAPartitionThroughALoopDeviceAndUnmountsItSafely) {
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(is_mounted(*root));
  std::ofstream(*root / "hello.txt") << "written through the partition loop\n";

  ASSERT_TRUE(backend.safely_unmount(loop_name_));
  EXPECT_FALSE(is_mounted(*root));
  EXPECT_FALSE(fs::exists(*root));
  // From sysfs: losetup opens every loop device on the machine to read its status, and a loop that
  // another test lets go of while losetup holds it open stays attached until losetup closes it.
  const Sysfs sysfs("/sys");
  const std::optional<DeviceNumber> card = sysfs.device_number(loop_name_);
  ASSERT_TRUE(card);
  EXPECT_EQ(sysfs.loops_backed_by(*card), std::vector<std::string>{});
  const std::string ext = extract(kExtOffset, kExtSize, "ext-after.img");
  EXPECT_EQ(capture("debugfs -R 'cat /hello.txt' " + ext + " 2>/dev/null"),
            "written through the partition loop");
}

// Through the kernel's FAT driver where it has one, through mtools where it has none.
TEST_F(CardOnLoopDevice, WritesIntoTheFatPartition) {
  auto user_space_fat = std::make_shared<UserSpaceFatVolumes>();
  LinuxStorageBackend backend(view_, user_space_fat);
  UserSpaceFatAwareOpener files(make_system_device_opener(), user_space_fat,
                                std::make_shared<PosixCommandRunner>());
  const Result<PartitionId> partition = backend.find_fat_partition(loop_name_);
  ASSERT_TRUE(partition) << partition.error().message();
  const Result<fs::path> root = backend.mount_partition(*partition);
  ASSERT_TRUE(root) << root.error().message();
  const Result<fs::path> written = write_wifi_config_file(files, *root, "Home Net\nsecret\n\n");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(backend.safely_unmount(loop_name_));
  EXPECT_FALSE(fs::exists(*root));
  EXPECT_EQ(capture("MTOOLS_SKIP_CHECK=1 mtype -i " + image_.string() + "@@" +
                    std::to_string(kFatOffset) + " ::wifi.txt"),
            "Home Net\nsecret");
}

TEST_F(CardOnLoopDevice, CleaningUnmountsAndForgetsTheOldContent) {
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();

  const CleanStatus cleaned = backend.clean_disk(loop_name_);
  ASSERT_TRUE(cleaned) << cleaned.error().error.message();
  EXPECT_FALSE(is_mounted(*root));
  EXPECT_EQ(capture("cmp -n " + std::to_string(kMiB) + " " + image_.string() + " /dev/zero"), "");
  EXPECT_EQ(capture("blkid -p " + image_.string()), "");

  const Result<PartitionId> partition = backend.find_fat_partition(loop_name_);
  ASSERT_FALSE(partition);
  EXPECT_EQ(partition.error().message(), "Invalid input: no FAT partition found on flashed disk");
  EXPECT_EQ(pauses_, 9);
  EXPECT_TRUE(backend.rescan_disks());
}

// A card made read-only by software is refused as read-only, before anything of it changes; the
// lock switch is not named, as the device reports no write protection.
TEST_F(CardOnLoopDevice, AReadOnlyCardIsRefusedBeforeCleaning) {
  ASSERT_TRUE(run("blockdev --setro /dev/" + loop_name_));
  const std::string before = card_digest();
  const CleanStatus cleaned = LinuxStorageBackend(view_).clean_disk(loop_name_);
  // The kernel keeps the flag on the loop device after it is detached.
  run("blockdev --setrw /dev/" + loop_name_);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().error.message(),
            "Invalid input: The SD card " + loop_name_ +
                " is read-only: the system will not write to it. Make it writable and try again.");
  EXPECT_EQ(card_digest(), before);
}

// Whatever the program must not undo is named before the first change: the card's mounted
// partition stays mounted and its bytes stay.
TEST_F(CardOnLoopDevice, ABusyCardIsRefusedBeforeAnythingChanges) {
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  const std::string over_card = capture("losetup -f --show /dev/" + loop_name_);
  ASSERT_TRUE(over_card.starts_with("/dev/loop")) << over_card;
  const std::string before = card_digest();

  const CleanStatus cleaned = backend.clean_disk(loop_name_);
  run("losetup -d " + over_card);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().error.message(),
            "Invalid input: The SD card " + loop_name_ + " is in use: the loop device " +
                over_card + " reads /dev/" + loop_name_ + "; stop what uses it and try again.");
  EXPECT_TRUE(is_mounted(*root));
  EXPECT_EQ(card_digest(), before);
}

// A container or sandbox that mounted the card in a mount namespace of its own keeps it busy where
// our unmount cannot reach: the card is refused, naming that mount.
TEST_F(CardOnLoopDevice, AMountInAnotherNamespaceIsNamed) {
  if (!run("command -v unshare"))
    GTEST_SKIP() << "needs unshare";
  namespaces_->make_exclusive();
  const fs::path folder = folder_ / "elsewhere";
  fs::create_directory(folder);
  std::optional<NamespaceShell> elsewhere(std::in_place, "private",
                                          "mount -o loop,offset=" + std::to_string(kExtOffset) +
                                              ",sizelimit=" + std::to_string(kExtSize) + " /dev/" +
                                              loop_name_ + " " + folder.string());
  if (!elsewhere->ready())
    GTEST_SKIP() << "this machine gives no private mount namespace with a loop mount";
  const std::string pid = elsewhere->pid();

  const CleanStatus cleaned = LinuxStorageBackend(view_).clean_disk(loop_name_);
  elsewhere.reset();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().error.message(),
            "Invalid input: The SD card " + loop_name_ +
                " is in use: it is mounted in another session (process " + pid + ", " +
                folder.string() + "); stop what uses it and try again.");
}

// Another program's exclusive hold is found before anything is unmounted: a mount of the card
// through `mount -o loop` stays, and not a byte changes.
TEST_F(CardOnLoopDevice, AnExclusiveHolderIsNamedBeforeAnythingIsUnmounted) {
  const fs::path folder = folder_ / "mounted";
  fs::create_directory(folder);
  ASSERT_TRUE(run("mount -o ro,loop,offset=" + std::to_string(kExtOffset) + ",sizelimit=" +
                  std::to_string(kExtSize) + " /dev/" + loop_name_ + " " + folder.string()));
  UniqueFd holder(::open(("/dev/" + loop_name_).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  const std::string before = card_digest();

  const CleanStatus cleaned = LinuxStorageBackend(view_).clean_disk(loop_name_);
  const bool still_mounted = is_mounted(folder);
  holder.reset();
  run("umount " + folder.string());
  ASSERT_FALSE(cleaned);
  EXPECT_FALSE(cleaned.error().card_written);
  EXPECT_EQ(cleaned.error().error.message(),
            "Invalid input: The SD card " + loop_name_ + " is in use: another program holds /dev/" +
                loop_name_ +
                " exclusively (a mount in another session, a disk tool, a virtual machine or "
                "another flasher); stop what uses it and try again.");
  EXPECT_TRUE(still_mounted);
  EXPECT_EQ(card_digest(), before);
}

// One flash at a time per card, across processes: the lock is on the disk's node, so a second
// lock, by another opener or through a loop device over the card, is refused until released.
TEST_F(CardOnLoopDevice, TheCardLockRefusesASecondFlashUntilReleased) {
  view_.sleep = [](std::chrono::milliseconds) {};
  LinuxStorageBackend first(view_);
  auto lock = first.lock_card(loop_name_);
  ASSERT_TRUE(lock) << lock.error().message();
  const std::string over_card = capture("losetup -f --show /dev/" + loop_name_);
  ASSERT_TRUE(over_card.starts_with("/dev/loop")) << over_card;
  const std::string over_name = fs::path(over_card).filename().string();
  for (const std::string& name : {loop_name_, over_name}) {
    const auto second = LinuxStorageBackend(view_).lock_card(name);
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error().message(),
              "Invalid input: The SD card " + name +
                  " is in use: another flash of this card is running, in this or another program, "
                  "or a disk tool has locked it; wait for it to end and try again.");
  }
  // Another process: flock(1) on the same node fails to lock it too.
  EXPECT_FALSE(run("flock -n -x /dev/" + loop_name_ + " true"));
  lock->reset();
  EXPECT_TRUE(LinuxStorageBackend(view_).lock_card(over_name));
  run("losetup -d " + over_card);
}

// Mount propagation copies our mount into the namespaces of system services; our unmount takes
// those copies down with it, so they are no reason to refuse the card. A private copy stays.
TEST_F(CardOnLoopDevice, CopiesOfOurMountsInSlaveNamespacesGoWithOurUnmount) {
  if (!run("command -v unshare"))
    GTEST_SKIP() << "needs unshare";
  namespaces_->make_exclusive();
  const fs::path shared = folder_ / "shared";
  const fs::path inside = shared / "card";
  fs::create_directories(inside);
  ASSERT_TRUE(run("mount --bind " + shared.string() + " " + shared.string() +
                  " && mount --make-shared " + shared.string()));
  ASSERT_TRUE(run("mount -o loop,offset=" + std::to_string(kExtOffset) + ",sizelimit=" +
                  std::to_string(kExtSize) + " /dev/" + loop_name_ + " " + inside.string()));
  std::optional<NamespaceShell> service(std::in_place, "slave", "true");
  ASSERT_TRUE(service->ready());

  const CleanStatus cleaned = LinuxStorageBackend(view_).clean_disk(loop_name_);
  const bool copy_left =
      read_text_file("/proc/" + service->pid() + "/mountinfo").value_or("").find(inside.string()) !=
      std::string::npos;
  service.reset();
  run("umount " + inside.string());
  run("umount " + shared.string());
  ASSERT_TRUE(cleaned) << cleaned.error().error.message();
  EXPECT_FALSE(copy_left) << "the slave copy went with our unmount";
}

// A loop device over the card reaches the card's bytes: the same card under a second name.
TEST_F(CardOnLoopDevice, ALoopDeviceOverTheCardIsTheSameCard) {
  const std::string over_card = capture("losetup -f --show /dev/" + loop_name_);
  ASSERT_TRUE(over_card.starts_with("/dev/loop")) << over_card;
  LinuxStorageBackend backend(view_);
  const std::string over_name = fs::path(over_card).filename().string();
  EXPECT_EQ(backend.physical_disk(over_name), loop_name_);
  // Over an ordinary file: a disk of its own.
  EXPECT_EQ(backend.physical_disk(loop_name_), loop_name_);
  run("losetup -d " + over_card);
}

// From cleaning to the end of the verification no other program opens the card exclusively,
// a second flash of it included.
TEST_F(CardOnLoopDevice, TheCleanedCardIsHeldUntilReleased) {
  LinuxStorageBackend first(view_);
  ASSERT_TRUE(first.clean_disk(loop_name_));
  const CleanStatus second = LinuxStorageBackend(view_).clean_disk(loop_name_);
  ASSERT_FALSE(second);
  EXPECT_NE(
      second.error().error.message().find(" is in use: another program holds /dev/" + loop_name_),
      std::string::npos)
      << second.error().error.message();
  EXPECT_FALSE(UniqueFd(::open(("/dev/" + loop_name_).c_str(), O_RDONLY | O_EXCL)).valid());

  first.take_hold(loop_name_).reset();
  EXPECT_TRUE(UniqueFd(::open(("/dev/" + loop_name_).c_str(), O_RDONLY | O_EXCL)).valid());
}

// Pinned to the medium it listed, the backend refuses another one under the same name at every
// step, and lists the medium by the kernel's sequence number.
TEST_F(CardOnLoopDevice, EveryStepRefusesAnotherMediumUnderThePinnedName) {
  LinuxStorageBackend backend(view_);
  const auto targets = backend.enumerate_flash_targets();
  ASSERT_TRUE(targets);
  const auto listed = std::find_if(targets->begin(), targets->end(),
                                   [&](const FlashTarget& t) { return t.device == loop_name_; });
  ASSERT_NE(listed, targets->end());
  const std::string sequence = capture("cat /sys/block/" + loop_name_ + "/diskseq");
  EXPECT_EQ(listed->identity, "diskseq:" + sequence + ":" + std::to_string(kImageSize));

  backend.pin_target(loop_name_, "diskseq:" + std::to_string(std::stoull(sequence) + 1000) + ":" +
                                     std::to_string(kImageSize));
  const std::string changed =
      "Invalid input: The SD card " + loop_name_ + " changed since it was listed; select it again.";
  const std::string before = card_digest();
  const CleanStatus cleaned = backend.clean_disk(loop_name_);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().error.message(), changed);
  const Result<PartitionId> partition = backend.find_fat_partition(loop_name_);
  ASSERT_FALSE(partition);
  EXPECT_EQ(partition.error().message(), changed);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":1"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), changed);
  EXPECT_EQ(card_digest(), before);

  backend.pin_target(loop_name_, listed->identity);
  EXPECT_TRUE(backend.find_fat_partition(loop_name_));
  backend.forget_target(loop_name_);
}

// Once safely unmounted the card stays unmounted: its partition table is not read again, so a
// desktop that mounts new media finds nothing to mount.
TEST_F(CardOnLoopDevice, SafeUnmountReadsNoPartitionTableAgain) {
  std::vector<fs::path> rescanned;
  LinuxSystemView view = view_;
  view.rescan = [&rescanned](const fs::path& path) {
    rescanned.push_back(path);
    return rescan_partition_table(path);
  };
  LinuxStorageBackend backend(view);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(backend.safely_unmount(loop_name_));
  EXPECT_FALSE(is_mounted(*root));
  EXPECT_EQ(rescanned, std::vector<fs::path>{});
}

// The same card where the kernel did make partition devices (loopNp1, loopNp2).
class CardWithPartitionDevices : public CardOnLoopDevice {
 protected:
  bool scan_partitions() const override { return true; }

  std::optional<MountEntry> mount_at(const fs::path& folder) {
    for (const MountEntry& mount : parse_mountinfo(read_text_file("/proc/self/mountinfo").value()))
      if (mount.mount_point == folder.string())
        return mount;
    return std::nullopt;
  }
};

TEST_F(CardWithPartitionDevices, MountsThePartitionDeviceAndReusesAnExistingMount) {
  const std::string node = "/dev/" + loop_name_ + "p2";
  if (!fs::exists(node))
    GTEST_SKIP() << "the kernel made no " << node;
  LinuxStorageBackend backend(view_);
  const Result<fs::path> root = backend.mount_partition({loop_name_ + ":2"});
  ASSERT_TRUE(root) << root.error().message();
  const std::optional<MountEntry> mount = mount_at(*root);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->source, node);
  EXPECT_EQ(backend.mount_partition({loop_name_ + ":2"}), *root);

  ASSERT_TRUE(backend.safely_unmount(loop_name_));
  EXPECT_FALSE(mount_at(*root));
}

}  // namespace
}  // namespace varnok
