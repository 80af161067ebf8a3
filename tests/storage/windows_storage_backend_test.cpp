#include "core/storage/windows_storage_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "core/storage/storage_bodies.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSleeper;
using testing::ScriptedCommandRunner;

class NoRunningProcess final : public RunningProcess {
 public:
  Result<std::filesystem::path> executable_path() override {
    return fail(AppError::io(IoError::custom(IoKind::Other, "unused")));
  }
  std::vector<std::string> arguments() override { return {}; }
  Status start_elevated(const std::filesystem::path&, const std::vector<std::string>&) override {
    return fail(AppError::io(IoError::custom(IoKind::Other, "unused")));
  }
};

// Named locks shared by every backend of one test, as the system shares them between processes.
class FakeNamedLocks final : public NamedLocks {
 public:
  Result<std::unique_ptr<CardLock>> try_lock(const std::string& name) override {
    names.push_back(name);
    if (!held_.insert(name).second)
      return std::unique_ptr<CardLock>();
    return std::make_unique<Held>(*this, name);
  }
  std::vector<std::string> names;

 private:
  class Held final : public CardLock {
   public:
    Held(FakeNamedLocks& locks, std::string name) : locks_(locks), name_(std::move(name)) {}
    ~Held() override { locks_.held_.erase(name_); }

   private:
    FakeNamedLocks& locks_;
    std::string name_;
  };
  std::set<std::string> held_;
};

struct BackendFixture {
  ScriptedCommandRunner runner;
  RecordingSleeper sleeper;
  NoRunningProcess process;
  FakeNamedLocks locks;
};

TEST(WindowsStorageBackendTest, PreparesAndReleasesATargetByItsDevice) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks,
                                {.max_attempts = 3, .pause = 20ms});
  f.runner
      .then_output("")                                               // clean
      .then_output("")                                               // rescan
      .then_output("null")                                           // not surfaced yet
      .then_output(R"({"PartitionNumber":1,"FileSystem":"FAT32"})")  // found
      .then_output("E:\\")                                           // mounted
      .then_output("")                                               // letters removed
      .then_output("");                                              // rescan

  ASSERT_TRUE(backend.clean_disk("PhysicalDrive4"));
  ASSERT_TRUE(backend.rescan_disks());
  const Result<PartitionId> partition = backend.find_fat_partition("PhysicalDrive4");
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->text, "4:1");
  EXPECT_EQ(backend.mount_partition(*partition), std::filesystem::path("E:\\"));
  ASSERT_TRUE(backend.safely_unmount("PhysicalDrive4"));

  EXPECT_EQ(f.sleeper.pauses, (std::vector<std::chrono::milliseconds>{20ms}));
  EXPECT_TRUE(f.runner.scripts().at(0).starts_with("select disk 4\n"));
  EXPECT_EQ(f.runner.unused_replies(), 0u);
}

TEST(WindowsStorageBackendTest, RejectsForeignTargetsWithoutRunningAnything) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks);
  EXPECT_EQ(backend.raw_device_path("PhysicalDrive2"),
            std::filesystem::path("\\\\.\\PhysicalDrive2"));
  EXPECT_FALSE(backend.raw_device_path("/dev/sdb"));
  EXPECT_FALSE(backend.clean_disk("/dev/sdb"));
  EXPECT_FALSE(backend.safely_unmount("/dev/sdb"));
  EXPECT_TRUE(f.runner.specs().empty());
}

TEST(WindowsStorageBackendTest, ALockedCardIsReportedAsWriteProtected) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks);
  f.runner.then_exit(2, "",
                     "DiskPart has encountered an error: The media is write protected.\r\n"
                     "See the System Event Log for more information.");
  const CleanStatus cleaned = backend.clean_disk("PhysicalDrive4");
  ASSERT_FALSE(cleaned);
  EXPECT_FALSE(cleaned.error().card_written);
  EXPECT_EQ(
      cleaned.error().error.message(),
      "Invalid input: The SD card PhysicalDrive4 is write-protected: slide the lock switch on "
      "the card or adapter away from LOCK and try again.");
}

TEST(WindowsStorageBackendTest, ASecondFlashOfOneDiskIsRefusedWhileTheFirstHoldsIt) {
  BackendFixture f;
  WindowsStorageBackend first(f.runner, f.sleeper, f.process, f.locks);
  WindowsStorageBackend second(f.runner, f.sleeper, f.process, f.locks);
  auto held = first.lock_card("PhysicalDrive4");
  ASSERT_TRUE(held && *held);
  // Another spelling of the same disk number meets the same lock.
  const auto refused = second.lock_card("\\\\.\\PhysicalDrive4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid input: The SD card \\\\.\\PhysicalDrive4 is in use: another flash of this "
            "card is running, in this or another program, or a disk tool has locked it; wait for "
            "it to end and try again.");
  EXPECT_TRUE(second.lock_card("PhysicalDrive5")) << "other disks are not held";
  held->reset();
  EXPECT_TRUE(second.lock_card("PhysicalDrive4")) << "free again once the first lets go";
  EXPECT_EQ(f.locks.names.front(), "Global\\VarnokFlasher.Card.4");
  EXPECT_TRUE(f.runner.specs().empty()) << "nothing ran";
}

TEST(StorageBodiesTest, CommandsReachTheBackend) {
  auto fixture = std::make_shared<BackendFixture>();
  auto backend = std::make_shared<WindowsStorageBackend>(fixture->runner, fixture->sleeper,
                                                         fixture->process, fixture->locks);
  CommandBodies bodies;
  make_storage_bodies(backend, bodies);
  backend.reset();  // the bodies keep it alive

  fixture->runner.then_output(R"({"Number":1,"FriendlyName":"SD","Size":8,"BusType":"SD"})")
      .then_output("0")
      .then_output("True")
      .then_output("True");
  const Result<std::vector<FlashTarget>> targets = bodies.list_flash_targets();
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 1u);
  EXPECT_EQ(bodies.is_flash_elevated(), true);
  EXPECT_EQ(bodies.relaunch_as_admin(), RelaunchOutcome::AlreadyElevated);
}

}  // namespace
}  // namespace varnok
