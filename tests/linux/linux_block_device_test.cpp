/*
 * Checks the wording and the system error codes that LinuxDeviceOpener and its devices report when
 * opening, reading or measuring fails. No real disk is needed: a missing path, a file without
 * rights and a plain folder bring about the errors. The refusal for missing rights is taken in a
 * child process when the tests run as root, and travels back through a pipe.
 */
#include "platform/linux/linux_block_device.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace varnok {
namespace {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a string it may write
    // to.
    std::string pattern = (fs::temp_directory_path() / "varnok-device-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A successful open leaves the text empty and the code 0. The helper below uses -1 when it could
// not get an answer itself.
struct OpenOutcome {
  std::string text;
  int code = 0;
};

OpenOutcome open_outcome(const fs::path& path, DeviceAccess access) {
  LinuxDeviceOpener opener;
  const auto device = opener.open(path, access);
  if (device)
    return {};
  return {device.error().text(), device.error().os_code().value_or(0)};
}

// Root may open anything, so the refusal an ordinary user meets is taken in a child that gave up
// root first.
OpenOutcome open_outcome_as_ordinary_user(const fs::path& path, DeviceAccess access) {
  if (::geteuid() != 0)
    return open_outcome(path, access);
  // After the fork the child has its own copy of memory, so its result has to come back through a
  // pipe.
  std::array<int, 2> pipe_ends{};
  if (::pipe(pipe_ends.data()) != 0)
    return {"no pipe", -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // On failure the child writes nothing, and the parent reports that it could not.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    const OpenOutcome outcome = open_outcome(path, access);
    // The code stands before the first space, as in "13 cannot open ...", so the spaces in the
    // text do no harm when the parent splits it.
    const std::string message = std::to_string(outcome.code) + " " + outcome.text;
    const ssize_t ignored = ::write(pipe_ends[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string message;
  std::array<char, 512> buffer{};
  // The read ends when no write end is left open, which is why the parent closed its own first.
  // Reading before waiting also means that the child can't get stuck on a full pipe.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0;)
    message.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::size_t space = message.find(' ');
  if (space == std::string::npos)
    return {"the child could not report: " + message, -1};
  return {message.substr(space + 1), std::stoi(message.substr(0, space))};
}

TEST(LinuxBlockDeviceTest, OpenErrorsNameTheDevice) {
  const OpenOutcome missing =
      open_outcome("/dev/varnok-no-such-disk", DeviceAccess::ReadWriteUnbuffered);
  EXPECT_EQ(missing.code, ENOENT);
  EXPECT_EQ(missing.text,
            "cannot open /dev/varnok-no-such-disk: No such file or directory (os error 2)");
}

TEST(LinuxBlockDeviceTest, MissingRightsSayThatWritingACardNeedsAdministratorRights) {
  const ScratchFolder scratch;
  const fs::path device = scratch.path() / "card";
  std::ofstream(device) << "card";
  // mkdtemp makes the folder for its owner alone. Others need the right to pass through it, so
  // that the refusal comes from the file and not from the folder.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write);

  const OpenOutcome refused =
      open_outcome_as_ordinary_user(device, DeviceAccess::ReadWriteUnbuffered);
  EXPECT_EQ(refused.code, EACCES) << refused.text;
  EXPECT_EQ(refused.text, "cannot open " + device.string() +
                              ": writing a card needs administrator rights (install the "
                              "Varnok Flasher package, whose card writer asks for them, or run "
                              "as root): Permission denied (os error 13)");
}

TEST(LinuxBlockDeviceTest, TransferAndMeasureErrorsNameTheDevice) {
  const ScratchFolder scratch;
  LinuxDeviceOpener opener;
  // A folder opens read-only like a disk, but every read of it fails.
  auto folder = opener.open(scratch.path(), DeviceAccess::ProbeReadOnly);
  ASSERT_TRUE(folder) << folder.error().text();
  std::array<std::byte, 512> buffer{};
  // The offset is not 0, so that the message shows whether it names the place of the failed read.
  const auto read = (*folder)->read_at(4096, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "cannot read at byte 4096 of " + scratch.path().string() +
                                     ": Is a directory (os error 21)");
  // The same open folder also serves here, since a folder has no block device size to ask for.
  const auto measured = (*folder)->measure();
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().text(),
            scratch.path().string() + " is no block device: Block device required (os error 15)");
}

}  // namespace
}  // namespace varnok
