/*
 * Checks that the Wi-Fi file reaches a FAT partition through mtools when its folder is registered
 * in a shared list of volumes, and goes through the system's own opener otherwise. Each test hands
 * write_wifi_config_file an opener that wraps the system one and looks the folder up in that list.
 * Two tests run the real mtools on a disk image built in a scratch folder. The others use a
 * scripted runner, which replays queued exits in order and records the commands it was given.
 */
#include "platform/linux/user_space_fat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/flashing/wifi_config.h"
#include "platform/linux/posix_command_runner.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The same 1 MiB is written as seek=1 and skip=1 in the dd calls with bs=1M, so a change here has
// to be made there too.
constexpr std::uint64_t kPartitionOffset = 1024 * 1024;

// Each test registers one volume: the folder root plays the mount point and disk.img the device
// behind it. Nothing is really mounted, so a write that bypasses mtools shows up as an ordinary
// file in root.
class UserSpaceFatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("varnok-user-space-fat-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run left under the same name, since a stale wifi.txt in root
    // would upset the checks on that folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "root");
    volumes_->add({folder_ / "root", "loop7", folder_ / "disk.img", kPartitionOffset});
  }
  void TearDown() override { fs::remove_all(folder_); }

  static bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  // A disk file whose FAT partition starts 1 MiB in and already holds an older, longer wifi.txt.
  bool make_disk_with_fat_partition() {
    const std::string dir = folder_.string();
    // The steps are chained with &&, so a missing tool or a failed step gives false and the caller
    // skips. The file system takes 40960 blocks of 1 KiB, which is 40 MiB; placed at 1 MiB it ends
    // at 41 MiB, inside the 48 MiB disk. Without conv=notrunc dd would cut the disk file down to
    // that end.
    return run_shell("command -v mkfs.vfat >/dev/null && command -v mcopy >/dev/null") &&
           run_shell(
               "cd '" + dir + "' && mkfs.vfat -F 32 -C fat.img 40960 >/dev/null 2>&1 && " +
               "printf 'an older network name\\nand its longer password\\n\\n' > old.txt && " +
               "MTOOLS_SKIP_CHECK=1 mcopy -i fat.img old.txt ::wifi.txt && " +
               "truncate -s 48M disk.img && " +
               "dd if=fat.img of=disk.img bs=1M seek=1 conv=notrunc status=none");
  }

  // Reads a file out of the partition with mtools alone, independently of the opener under test.
  // The @@ suffix gives mcopy the partition's byte offset, 1048576. A failed copy returns a marker
  // text rather than an empty string, so an absent file differs from an empty one.
  std::string read_back(const std::string& name) {
    const fs::path out = folder_ / ("out-" + name);
    if (!run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + (folder_ / "disk.img").string() + "@@" +
                   std::to_string(kPartitionOffset) + "' ::" + name + " '" + out.string() + "'"))
      return "<missing>";
    std::ifstream file(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  fs::path folder_;
  std::shared_ptr<UserSpaceFatVolumes> volumes_ = std::make_shared<UserSpaceFatVolumes>();
};

TEST_F(UserSpaceFatTest, ReplacesTheFileInsideTheFatPartitionWithMtools) {
  if (!make_disk_with_fat_partition())
    GTEST_SKIP() << "needs mkfs.vfat and mcopy (dosfstools, mtools) to build a FAT partition";
  UserSpaceFatAwareOpener opener(make_system_device_opener(), volumes_,
                                 std::make_shared<PosixCommandRunner>());

  const Result<fs::path> written =
      write_wifi_config_file(opener, folder_ / "root", "Home\ncorrect horse\n\n");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, folder_ / "root" / "wifi.txt");
  // The older file was longer, so an overwrite that did not shorten it would leave its tail here
  // and fail the comparison.
  EXPECT_EQ(read_back("wifi.txt"), "Home\ncorrect horse\n\n");
  EXPECT_TRUE(fs::is_empty(folder_ / "root")) << "nothing may land in the host's folder";
  // Cuts the 40 MiB partition back out, because fsck.vfat expects the file system at the start of
  // its file. With -n it only reports, and errors make its exit status nonzero.
  EXPECT_TRUE(run_shell("dd if='" + (folder_ / "disk.img").string() + "' of='" +
                        (folder_ / "check.img").string() +
                        "' bs=1M skip=1 count=40 status=none && fsck.vfat -n '" +
                        (folder_ / "check.img").string() + "' >/dev/null 2>&1"));
}

// mcopy copies into a folder of the target's name: the image's folder must stop the flash.
TEST_F(UserSpaceFatTest, AFolderNamedLikeTheFileIsAnErrorAndGetsNothingCopiedIntoIt) {
  if (!make_disk_with_fat_partition())
    GTEST_SKIP() << "needs mkfs.vfat and mcopy (dosfstools, mtools) to build a FAT partition";
  const std::string image =
      "'" + (folder_ / "disk.img").string() + "@@" + std::to_string(kPartitionOffset) + "'";
  // Swaps the file for a folder of the same name; mdel has to come first because the name is
  // already taken.
  ASSERT_TRUE(run_shell("MTOOLS_SKIP_CHECK=1 mdel -i " + image + " ::wifi.txt && " +
                        "MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::wifi.txt"));
  UserSpaceFatAwareOpener opener(make_system_device_opener(), volumes_,
                                 std::make_shared<PosixCommandRunner>());

  const Result<fs::path> written =
      write_wifi_config_file(opener, folder_ / "root", "Home\ncorrect horse\n\n");

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("wifi.txt in the card's FAT partition is a folder"),
            std::string::npos)
      << written.error().message();
  EXPECT_EQ(read_back("wifi.txt/stdin"), "<missing>");
}

TEST_F(UserSpaceFatTest, PassesTheContentThroughStandardInputOnly) {
  auto runner = std::make_shared<testing::ScriptedCommandRunner>();
  // The answers are used up in call order: the first goes to the listing, the second to the copy.
  runner->then_exit(0, "", "::/WIFI.TXT\n");  // mdir: an older file of that name
  runner->then_exit(0, "");
  std::ofstream(folder_ / "disk.img").put('\0');  // the flush syncs the device file
  UserSpaceFatAwareOpener opener(make_system_device_opener(), volumes_, runner);

  ASSERT_TRUE(write_wifi_config_file(opener, folder_ / "root", "Net\nsecret-pw\n\n"));

  ASSERT_EQ(runner->specs().size(), 2u);
  const CommandSpec spec = runner->specs().back();
  EXPECT_EQ(spec.standard_input, "Net\nsecret-pw\n\n");
  // Other users can usually read a process's arguments, so the password must appear in none of
  // them.
  for (const std::string& argument : spec.arguments)
    EXPECT_EQ(argument.find("secret-pw"), std::string::npos) << argument;
  EXPECT_EQ(spec.arguments.back(), "::/wifi.txt");
}

TEST_F(UserSpaceFatTest, ReportsAFailedCopyWithWhatMcopySaid) {
  auto runner = std::make_shared<testing::ScriptedCommandRunner>();
  // A failed listing counts as "no file yet" and does not end the write; the error comes from the
  // second answer, the copy.
  runner->then_exit(1, "");  // mdir: no such file yet
  runner->then_exit(1, "init: non DOS media\n");
  UserSpaceFatAwareOpener opener(make_system_device_opener(), volumes_, runner);

  const Result<fs::path> written = write_wifi_config_file(opener, folder_ / "root", "Net\npw\n\n");

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("mcopy could not write wifi.txt"), std::string::npos)
      << written.error().message();
  EXPECT_NE(written.error().message().find("non DOS media"), std::string::npos);
}

TEST_F(UserSpaceFatTest, LeavesOtherPathsAndForgottenDisksToTheSystem) {
  auto runner = std::make_shared<testing::ScriptedCommandRunner>();
  UserSpaceFatAwareOpener opener(make_system_device_opener(), volumes_, runner);
  fs::create_directories(folder_ / "elsewhere");

  ASSERT_TRUE(write_wifi_config_file(opener, folder_ / "elsewhere", "a\nb\n\n"));
  // The opener shares the volume list by pointer, so it sees this removal although it was built
  // earlier. From here root is treated like any other folder.
  EXPECT_EQ(volumes_->remove_disk("loop7").size(), 1u);
  ASSERT_TRUE(write_wifi_config_file(opener, folder_ / "root", "c\nd\n\n"));

  // An empty record shows that neither write started an mtools command.
  EXPECT_TRUE(runner->specs().empty());
  EXPECT_TRUE(fs::exists(folder_ / "elsewhere" / "wifi.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "root" / "wifi.txt"));
}

}  // namespace
}  // namespace varnok
