/*
 * Checks which disks a privileged writer may write for a given user. WriterScope::decide takes the
 * listing, the requested names, the user's id and two checks, and returns either a scope or the
 * reason for refusing; admits then tests a target against that scope. Loop devices go through the
 * file owner check, fixed disks through polkit, and root through neither. The remaining tests
 * cover the helpers behind such checks: the pkcheck command and its exit codes, the process start
 * time, and the owner of a loop's backing file.
 */
#include "platform/linux/writer_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/writer_scope_checks.h"

namespace varnok {
namespace {

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kRoot = 0;

// The identity tells one medium from another under the same device name. Targets built with the
// default match the listing, and passing another value plays a swapped medium.
FlashTarget target(std::string device, bool removable, std::string identity = "id-1") {
  return FlashTarget{
      device, "Disk " + device, 1 << 30, StorageKind::OtherStorage, std::move(identity), removable};
}

// Stands in for the system: who owns each loop's file, and how polkit answers for fixed disks.
struct FakeSystem {
  // Holds results rather than plain ids, so that a test can make a lookup fail; a loop with no
  // entry fails as well.
  std::map<std::string, Result<std::uint32_t>> owners;
  Status authorization = {};
  // One entry for each question put to polkit, holding the labels it named. An empty list proves
  // that nobody was asked.
  std::vector<std::vector<std::string>> asked;

  // Both lambdas keep a pointer to this object, so it must outlive the checks. In return, changes
  // to owners or authorization take effect at the next decide.
  WriterScope::Checks checks() {
    return {[this](const std::string& loop) {
              const auto found = owners.find(loop);
              return found != owners.end()
                         ? found->second
                         : fail(AppError::io(IoError::custom(IoKind::Other, "no such loop")));
            },
            [this](const std::vector<std::string>& labels) {
              asked.push_back(labels);
              return authorization;
            }};
  }
};

// The loops are listed as removable, yet loop4 is refused below: being removable does not spare a
// loop the owner check.
const std::vector<FlashTarget> kListed = {target("sdb", true), target("sda", false),
                                          target("loop3", true), target("loop4", true)};

TEST(WriterScopeTest, ALoopDeviceIsWrittenOnlyForTheOwnerOfItsFile) {
  FakeSystem system;
  system.owners.emplace("loop3", kUser);
  system.owners.emplace("loop4", kRoot);  // a root-owned 0600 file behind it

  const auto own = WriterScope::decide(kListed, {"loop3"}, kUser, system.checks());
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->admits(target("loop3", true)));
  // loop4 is in the listing but was not requested, so the scope leaves it out.
  EXPECT_FALSE(own->admits(target("loop4", true)));
  // Another medium under the same name (a loop attached again) is not the one decided on.
  EXPECT_FALSE(own->admits(target("loop3", true, "id-2")));

  const auto roots = WriterScope::decide(kListed, {"loop4"}, kUser, system.checks());
  ASSERT_FALSE(roots);
  EXPECT_NE(roots.error().find("the loop device loop4 writes to a file that is not yours"),
            std::string::npos)
      << roots.error();
  // One refused device fails the whole request, though sdb and loop3 would each pass alone.
  const auto mixed =
      WriterScope::decide(kListed, {"sdb", "loop3", "loop4"}, kUser, system.checks());
  EXPECT_FALSE(mixed);

  // emplace would leave the existing loop3 entry as it is, so the failure has to be assigned over
  // it.
  system.owners.insert_or_assign(
      "loop3", fail(AppError::io(IoError::custom(IoKind::Other, "its file was deleted"))));
  const auto unknown = WriterScope::decide(kListed, {"loop3"}, kUser, system.checks());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("its file was deleted"), std::string::npos) << unknown.error();
  EXPECT_TRUE(system.asked.empty());
}

TEST(WriterScopeTest, AFixedDiskIsWrittenOnlyUnderAnAuthorizationAskedForIt) {
  FakeSystem system;
  const auto granted = WriterScope::decide(kListed, {"sdb", "sda"}, kUser, system.checks());
  ASSERT_TRUE(granted) << granted.error();
  // Only the fixed disk is named in the question; the removable sdb in the same request is left
  // out.
  EXPECT_EQ(system.asked, (std::vector<std::vector<std::string>>{{"Disk sda"}}));
  EXPECT_TRUE(granted->admits(target("sda", false)));
  EXPECT_FALSE(granted->admits(target("sda", false, "id-2")));
  EXPECT_FALSE(granted->admits(target("sdc", false)));

  system.authorization = fail(AppError::io(IoError::custom(IoKind::Other, "dismissed")));
  const auto refused = WriterScope::decide(kListed, {"sda"}, kUser, system.checks());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("dismissed"), std::string::npos);
  // A removable card needs nothing asked, and no fixed disk is admitted without asking.
  system.asked.clear();
  const auto card = WriterScope::decide(kListed, {"sdb"}, kUser, system.checks());
  ASSERT_TRUE(card);
  // The listing has sdb as id-1, yet another identity is admitted: a removable card may be changed
  // after the decision, unlike a loop or a fixed disk.
  EXPECT_TRUE(card->admits(target("sdb", true, "any")));
  EXPECT_FALSE(card->admits(target("sda", false)));
  EXPECT_TRUE(system.asked.empty());
}

TEST(WriterScopeTest, RootHasWhatTheListingOffersWithoutBeingAsked) {
  FakeSystem system;
  // No owners are set up, so an owner check on loop4 would fail the request. The unlisted sdz does
  // not fail it either.
  const auto scope = WriterScope::decide(kListed, {"sda", "loop4", "sdz"}, kRoot, system.checks());
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->admits(target("sda", false)));
  EXPECT_TRUE(scope->admits(target("loop4", true)));
  EXPECT_FALSE(scope->admits(target("loop3", true)));
  EXPECT_TRUE(system.asked.empty());
}

TEST(WriterScopeChecksTest, PolkitIsAskedForTheStartingProcessAndItsAnswerNamed) {
  // Process id, start time and user id are joined as 4242,98765,1000. The start time keeps a later
  // process that reuses the id from being taken for this one.
  const CommandSpec spec = fixed_disk_check_command(4242, 98765, kUser, {"Disk sda", "Disk sdc"});
  EXPECT_EQ(spec.program, "pkcheck");
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"--action-id", "com.morvane.varnokflasher.write-fixed-disks",
                                      "--process", "4242,98765,1000", "--allow-user-interaction",
                                      "--enable-internal-agent", "--detail", "disks",
                                      "Disk sda, Disk sdc"}));
  const std::pair<std::uint32_t, std::string> outcomes[] = {
      {1, "polkit does not allow it"},
      {2, "no polkit authentication agent could ask for the password"},
      {3, "the password dialog was dismissed"},
      {127, "pkcheck failed: "},
  };
  EXPECT_TRUE(fixed_disk_check_outcome({0, "", ""}, {"Disk sda"}));
  for (const auto& [code, why] : outcomes) {
    const Status outcome = fixed_disk_check_outcome({code, "", "oops"}, {"Disk sda"});
    ASSERT_FALSE(outcome) << code;
    EXPECT_NE(outcome.error().message().find("erasing the fixed disk Disk sda needs an "
                                             "administrator's password each time"),
              std::string::npos);
    EXPECT_NE(outcome.error().message().find(why), std::string::npos) << outcome.error().message();
  }
}

TEST(WriterScopeChecksTest, TheStartTimeIsReadPastACommandNameWithBlanksAndParentheses) {
  // Start time is field 22 of a /proc stat line. S is field 3 and the numbers 1 to 18 are fields 4
  // to 21, which puts 123456 at 22.
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 19 20";
  // The name here is "cli) x", so the fields must be counted from the last parenthesis. Counted
  // from the first, everything moves by one and field 22 would read 18.
  EXPECT_EQ(process_start_time("77 (cli) x)" + fields).value_or(0), 123456u);
  EXPECT_EQ(process_start_time("77 (a b)" + fields).value_or(0), 123456u);
  // Too few fields, or no parentheses at all, must give a failure and not a number.
  EXPECT_FALSE(process_start_time("77 (cli) S 1 2"));
  EXPECT_FALSE(process_start_time("garbage"));
}

// On a real loop device (root only): the owner is the attached file's; a root file put under its
// old name afterwards does not stand in for it, and a deleted one tells nothing.
TEST(WriterScopeChecksTest, ALoopsOwnerIsTheOwnerOfTheFileTheKernelAttached) {
  if (::geteuid() != 0 || std::system("command -v losetup >/dev/null") != 0)
    GTEST_SKIP() << "needs root and losetup to attach a loop device";
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("varnok-writer-scope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "card.bin";
  std::filesystem::resize_file((std::ofstream(file), file), 1 << 20);
  // An owner other than root makes the answers differ: the file created later under this name
  // belongs to root, so reading that one would give 0.
  ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
  std::string loop;
  {
    FILE* pipe = ::popen(("losetup -f --show '" + file.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char name[64] = {};
    // losetup prints the device path and a newline, and "/dev/loop0\n" becomes "loop0". If it
    // prints nothing, the name stays empty and the assertion after the block stops the test.
    if (std::fgets(name, sizeof name, pipe) != nullptr)
      loop = std::filesystem::path(std::string(name).substr(0, std::strcspn(name, "\n")))
                 .filename()
                 .string();
    ::pclose(pipe);
  }
  ASSERT_FALSE(loop.empty());
  const Result<std::uint32_t> owner = loop_backing_owner(loop);
  // A rename keeps the same file attached to the loop, so the owner must stay 4321 although the
  // old path now leads to a new file.
  std::filesystem::rename(file, folder / "moved.bin");
  std::filesystem::resize_file((std::ofstream(file), file), 1 << 20);
  const Result<std::uint32_t> replaced = loop_backing_owner(loop);
  // This removes the attached file's last name while the loop still holds it open.
  std::filesystem::remove(folder / "moved.bin");
  const Result<std::uint32_t> deleted = loop_backing_owner(loop);
  // The loop is detached and the folder removed before the results are checked, because a failed
  // ASSERT leaves the test at once and would skip the cleanup.
  std::system(("losetup -d /dev/" + loop).c_str());
  std::filesystem::remove_all(folder);

  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, 4321u);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, 4321u);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message().find("was deleted"), std::string::npos)
      << deleted.error().message();
}

}  // namespace
}  // namespace varnok
