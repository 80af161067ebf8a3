#include "core/storage/windows_storage_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "core/storage/disk_identity.h"
#include "core/storage/reserved_card.h"
#include "core/storage/storage_bodies.h"
#include "support/fake_disk_drives.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiskDrives;
using testing::RecordingSleeper;
using testing::ScriptedCommandRunner;

// Cannot start anything: a relaunch that got as far as asking for its own path or starting an
// elevated copy would meet an error. The relaunch test therefore expects the backend to stop once
// it finds itself elevated.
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
    // Recorded before the attempt, so the list also holds names whose lock was refused.
    names.push_back(name);
    // A name already in the set has a holder. That is reported as a success with a null pointer,
    // not as an error, so a caller has to check both the result and the pointer.
    if (!held_.insert(name).second)
      return std::unique_ptr<CardLock>();
    return std::make_unique<Held>(*this, name);
  }
  std::vector<std::string> names;

 private:
  class Held final : public CardLock {
   public:
    Held(FakeNamedLocks& locks, std::string name) : locks_(locks), name_(std::move(name)) {}
    // Destroying the lock is what frees the name. The reference does not keep the FakeNamedLocks
    // alive, so that object must outlive every lock it gave out.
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
  FakeDiskDrives drives;
};

TEST(WindowsStorageBackendTest, PreparesAndReleasesATargetByItsDevice) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives,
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
  // Disk number and partition number joined by a colon. Mounting takes only this text, so the disk
  // number has to be readable from it again.
  EXPECT_EQ(partition->text, "4:1");
  EXPECT_EQ(backend.mount_partition(*partition), std::filesystem::path("E:\\"));
  ASSERT_TRUE(backend.safely_unmount("PhysicalDrive4"));

  // The first search reply is `null` and the second holds the partition, so there is one 20 ms
  // pause between them and the third attempt is not needed.
  EXPECT_EQ(f.sleeper.pauses, (std::vector<std::chrono::milliseconds>{20ms}));
  // The line break belongs to the check: without it, `select disk 40` would match as well.
  EXPECT_TRUE(f.runner.scripts().at(0).starts_with("select disk 4\n"));
  EXPECT_EQ(f.runner.unused_replies(), 0u);
}

TEST(WindowsStorageBackendTest, RejectsForeignTargetsWithoutRunningAnything) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
  EXPECT_EQ(backend.raw_device_path("PhysicalDrive2"),
            std::filesystem::path("\\\\.\\PhysicalDrive2"));
  EXPECT_FALSE(backend.raw_device_path("/dev/sdb"));
  EXPECT_FALSE(backend.clean_disk("/dev/sdb"));
  EXPECT_FALSE(backend.safely_unmount("/dev/sdb"));
  EXPECT_TRUE(f.runner.specs().empty());
}

TEST(WindowsStorageBackendTest, ALockedCardIsReportedAsWriteProtected) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
  // The DiskPart text is replaced, not quoted: the resulting message names the card and says what
  // to do about the lock switch.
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

// The clean is judged by what the drive says before and after it, not by diskpart's words or exit
// code: a locked card is refused before diskpart runs, a disk read-only by its attribute is left
// to diskpart (which clears that), and one that keeps partitions was not cleaned.
TEST(WindowsStorageBackendTest, TheCleanIsJudgedByTheDiskItself) {
  struct Case {
    const char* name;
    DiskWritability writability;
    std::optional<std::uint32_t> partitions_after;
    bool diskpart_runs;
    const char* error;  // empty: cleaned
  };
  const Case cases[] = {
      {"locked", DiskWritability::WriteProtected, 0, false,
       "Invalid input: The SD card PhysicalDrive4 is write-protected: slide the lock switch on "
       "the card or adapter away from LOCK and try again."},
      {"read-only attribute", DiskWritability::ReadOnlyAttribute, 0, true, ""},
      {"cleaned", DiskWritability::Writable, 0, true, ""},
      {"partitions left", DiskWritability::Writable, 2, true,
       "Failed to run `diskpart`: the disk still has 2 partition(s) after `clean`"},
      {"layout unreadable", DiskWritability::Unknown, std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendFixture f;
    f.drives.set_writability(4, c.writability);
    if (c.partitions_after)
      f.drives.set_partition_count(4, *c.partitions_after);
    f.runner.then_output("");
    WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
    const CleanStatus cleaned = backend.clean_disk("PhysicalDrive4");
    EXPECT_EQ(f.runner.specs().size(), c.diskpart_runs ? 1u : 0u);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(cleaned) << cleaned.error().error.message();
      continue;
    }
    ASSERT_FALSE(cleaned);
    EXPECT_FALSE(cleaned.error().card_written);
    EXPECT_EQ(cleaned.error().error.message(), c.error);
  }
}

// Without its letters a volume is still mounted: the card's volumes go offline between the letters'
// removal and the rescan, and one that a program holds open keeps the card from being called safe
// to pull out, before the rescan.
TEST(WindowsStorageBackendTest, SafeToPullOutTakesTheVolumesOfflineAndNeverForcesThem) {
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "held open");
    BackendFixture f;
    f.drives.volumes_go_offline = offline;
    f.runner.then_output("").then_output("");  // letters removed, rescan
    WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
    const Status unmounted = backend.safely_unmount("PhysicalDrive4");
    EXPECT_EQ(f.drives.offlined, std::vector<std::uint32_t>{4});
    EXPECT_EQ(f.runner.specs().size(), offline ? 2u : 1u);
    if (offline) {
      EXPECT_TRUE(unmounted) << unmounted.error().message();
      continue;
    }
    ASSERT_FALSE(unmounted);
    EXPECT_EQ(unmounted.error().message(),
              "Invalid input: The SD card PhysicalDrive4 was written and verified, but a program "
              "still has files of it open, so it is still mounted: close them, then eject the "
              "card before you pull it out.");
  }
}

// diskpart's clean would dismount a volume a program still has open; the card's volumes are
// locked before it runs instead, a volume held open refuses the card untouched, and the locks last
// until the reserved card is let go, after its last step.
TEST(WindowsStorageBackendTest, ACardWithAVolumeHeldOpenIsRefusedBeforeTheClean) {
  {
    SCOPED_TRACE("held open");
    BackendFixture f;
    f.drives.busy_volume = "E:\\";
    WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
    const CleanStatus cleaned = backend.clean_disk("PhysicalDrive4");
    ASSERT_FALSE(cleaned);
    EXPECT_FALSE(cleaned.error().card_written);
    EXPECT_EQ(cleaned.error().error.message(),
              "Invalid input: The SD card PhysicalDrive4 is in use: a program has files of E:\\ "
              "open (an Explorer window, an editor, a backup or antivirus scan); close it and "
              "try again.");
    EXPECT_TRUE(f.runner.specs().empty()) << "diskpart never ran";
    EXPECT_EQ(backend.take_hold("PhysicalDrive4"), nullptr);
  }
  {
    SCOPED_TRACE("free");
    BackendFixture f;
    f.runner.then_output("");  // clean
    WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
    ASSERT_TRUE(backend.clean_disk("PhysicalDrive4"));
    EXPECT_EQ(f.drives.held_asks, std::vector<std::uint32_t>{4});
    EXPECT_EQ(f.drives.live_holds(), 0) << "the volumes are left to diskpart's own locks";
    EXPECT_EQ(f.runner.specs().size(), 1u);
  }
}

TEST(WindowsStorageBackendTest, ASecondFlashOfOneDiskIsRefusedWhileTheFirstHoldsIt) {
  BackendFixture f;
  WindowsStorageBackend first(f.runner, f.sleeper, f.process, f.locks, f.drives);
  WindowsStorageBackend second(f.runner, f.sleeper, f.process, f.locks, f.drives);
  // The lock lasts as long as this object, so it is kept in a variable. The successful locks
  // further down are temporaries and end with their own statements.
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
  // The name is built from the disk number alone, which is why both spellings of disk 4 collide.
  // On Windows the `Global\` prefix makes a named object visible across user sessions, so programs
  // in another session meet the same lock.
  EXPECT_EQ(f.locks.names.front(), "Global\\VarnokFlasher.Card.4");
  EXPECT_TRUE(f.runner.specs().empty()) << "nothing ran";
}

// Drops the value and keeps only success or the error, so that steps with different result types
// fit the one Step signature.
template <typename Value, typename Error>
Status status_of(const tl::expected<Value, Error>& result) {
  if (result)
    return {};
  // A CleanFailure wraps the error next to its card_written flag, so the inner error is taken out.
  // The choice must be made at compile time, because a plain error has no such member and the
  // branch would not compile for it.
  if constexpr (std::is_same_v<Error, CleanFailure>)
    return fail(result.error().error);
  else
    return fail(result.error());
}

// The reader's own ids and its disk number stay when another card of the same size is put in;
// only its drive's count of media tells. Each step that goes by disk number asks it first, and the
// mount asks again once the letter is given, before wifi.txt is written to that letter.
TEST(WindowsStorageBackendTest, ACardPutInTheReaderSinceTheListingIsRefusedAtEveryStep) {
  using Step = std::function<Status(WindowsStorageBackend&)>;
  const Step clean = [](auto& b) { return status_of(b.clean_disk("PhysicalDrive4")); };
  const Step find_fat = [](auto& b) { return status_of(b.find_fat_partition("PhysicalDrive4")); };
  const Step mount = [](auto& b) { return status_of(b.mount_partition({"4:1"})); };
  const Step unmount = [](auto& b) { return b.safely_unmount("PhysicalDrive4"); };
  // The last argument is the count of media at the time of the listing. A report of 5 therefore
  // means the same card, and 6 means that another was put in since.
  const std::string counted = windows_disk_identity("SD\\READER", "", "", 100, 5);
  const MediumReport same = MediumReport::counted(5);
  const MediumReport swapped = MediumReport::counted(6);
  struct Case {
    const char* name;
    Step step;
    std::string identity;               // as the job's listing gave it
    std::vector<MediumReport> reports;  // the drive's answers, in order
    std::vector<std::string> replies;   // the scripts' outputs
    bool refused;
  };
  // The reports match how often a step asks the drive: twice for the mount, once for the others.
  // An emptied reader or a drive without an answer is refused just like a different count, but an
  // identity without a count, such as `uid:SD:100`, leaves nothing to compare and the search runs.
  // A step refused at its first check has no replies, as no script may run; the mount refused at
  // its second check has already used the one that gave the letter.
  const Case cases[] = {
      {"clean, same card", clean, counted, {same}, {""}, false},
      {"clean, another card", clean, counted, {swapped}, {}, true},
      {"FAT search, another card", find_fat, counted, {swapped}, {}, true},
      {"FAT search, the reader emptied", find_fat, counted, {{MediumState::NoMedium}}, {}, true},
      {"FAT search, the drive no longer answers", find_fat, counted, {{}}, {}, true},
      {"FAT search, listed without a count: nothing to compare",
       find_fat,
       "uid:SD:100",
       {{}},
       {R"({"PartitionNumber":1,"FileSystem":"FAT32"})"},
       false},
      {"letter, another card before it", mount, counted, {swapped}, {}, true},
      {"letter, another card while it was given", mount, counted, {same, swapped}, {"E:\\"}, true},
      {"letter, same card", mount, counted, {same, same}, {"E:\\"}, false},
      {"letter removal, another card", unmount, counted, {swapped}, {}, true},
      {"letter removal, same card", unmount, counted, {same}, {"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendFixture f;
    WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
    // Must come before the step, as it supplies the identity that the drive's reports are compared
    // with.
    backend.pin_target("PhysicalDrive4", c.identity);
    for (const MediumReport& report : c.reports)
      f.drives.then(4, report);
    for (const std::string& reply : c.replies)
      f.runner.then_output(reply);
    const Status status = c.step(backend);
    if (c.refused) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(),
                "Invalid input: The SD card PhysicalDrive4 changed since it was listed; select it "
                "again.");
    } else {
      EXPECT_TRUE(status) << status.error().message();
    }
    EXPECT_EQ(f.runner.unused_replies(), 0u) << "every script the step should run ran, no more";
  }
}

TEST(WindowsStorageBackendTest, AForgottenTargetIsNoLongerChecked) {
  BackendFixture f;
  WindowsStorageBackend backend(f.runner, f.sleeper, f.process, f.locks, f.drives);
  backend.pin_target("PhysicalDrive4", windows_disk_identity("SD", "", "", 100, 5));
  backend.forget_target("PhysicalDrive4");
  // The count is now 6 against the pinned 5, which would refuse the removal if the pin still held.
  // The two empty replies are for the letter removal and the rescan after it.
  f.drives.set(4, MediumReport::counted(6));
  f.runner.then_output("").then_output("");
  EXPECT_TRUE(backend.safely_unmount("PhysicalDrive4"));
}

TEST(StorageBodiesTest, CommandsReachTheBackend) {
  // The backend works on the fixture's fakes without owning them. Declared first, the fixture is
  // destroyed last, after the bodies that hold the backend.
  auto fixture = std::make_shared<BackendFixture>();
  auto backend = std::make_shared<WindowsStorageBackend>(
      fixture->runner, fixture->sleeper, fixture->process, fixture->locks, fixture->drives);
  CommandBodies bodies;
  make_storage_bodies(backend, bodies);
  backend.reset();  // the bodies keep it alive

  // The listing takes the first two replies, and the `True` replies are for the elevation checks.
  // The disk comes as a lone JSON object rather than an array and must still give a list of one
  // target.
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
