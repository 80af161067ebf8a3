#include "platform/linux/posix_command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/trusted_program_path.h"

namespace varnok {
namespace {

// The script is a single argument after -c. Anything a caller appends to the arguments becomes $0,
// $1 and so on inside the script.
CommandSpec shell(std::string script, std::optional<std::string> input = std::nullopt) {
  return CommandSpec{.program = "/bin/sh",
                     .arguments = {"-c", std::move(script)},
                     .standard_input = std::move(input)};
}

CommandSpec program(std::string name, std::vector<std::string> arguments = {}) {
  return CommandSpec{.program = std::move(name),
                     .arguments = std::move(arguments),
                     .standard_input = std::nullopt};
}

// The iterator holds a descriptor of its own while counting, so the number is one too high each
// time. Compare two counts with each other and don't read one as an exact figure.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(PosixCommandRunnerTest, CapturesBothStreamsAndTheExitCode) {
  PosixCommandRunner runner;
  const Result<CommandOutput> output =
      runner.run(shell("printf 'out\\n'; printf 'err' >&2; exit 7"));
  ASSERT_TRUE(output) << output.error().message();
  // A non-zero exit still counts as a completed run: the Result holds a value, and the code is for
  // the caller to judge.
  EXPECT_EQ(output->exit_code, 7u);
  EXPECT_EQ(output->standard_output, "out\n");
  EXPECT_EQ(output->standard_error, "err");
}

TEST(PosixCommandRunnerTest, PassesEachArgumentUnchanged) {
  PosixCommandRunner runner;
  // Holds characters that a shell would expand, split or unquote. printf repeats its format for
  // each further argument, so the closing [] proves that the empty argument was passed on and not
  // dropped.
  const std::string tricky = "$x='a:\\'; { \"q\" } `n * ";
  const Result<CommandOutput> output = runner.run(CommandSpec{
      .program = "printf", .arguments = {"[%s]", tricky, ""}, .standard_input = std::nullopt});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->standard_output, "[" + tricky + "][]");
}

TEST(PosixCommandRunnerTest, StandardInputIsTheGivenBytesOrEmpty) {
  PosixCommandRunner runner;
  std::string binary = "select disk 2\nclean\n";
  // The explicit length is needed because the string would otherwise end at its leading NUL byte.
  binary += std::string("\0\xFF\n", 3);
  const Result<CommandOutput> fed = runner.run(shell("cat", binary));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->standard_output, binary);

  // With no input given, cat must meet the end of its input at once instead of waiting on the
  // terminal of the test run.
  const Result<CommandOutput> null_device = runner.run(shell("cat; echo end"));
  ASSERT_TRUE(null_device);
  EXPECT_EQ(null_device->standard_output, "end\n");
}

TEST(PosixCommandRunnerTest, MegabytesOnEveryStreamAtOnceNeverStall) {
  PosixCommandRunner runner;
  // The child echoes its input while writing as much to stderr first, so every pipe is full at
  // some point; a runner that writes all input before reading, or reads one stream to its end
  // first, blocks here forever.
  std::string input(6 * 1024 * 1024, 'i');
  // A last byte unlike the others shows that the end of the input came through, and came last.
  input.back() = '$';
  const Result<CommandOutput> output =
      runner.run(shell("head -c 6000000 /dev/zero >&2; cat; head -c 5000000 /dev/zero >&2", input));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_EQ(output->standard_output, input);
  // 6000000 bytes written before the echo plus 5000000 after it.
  EXPECT_EQ(output->standard_error.size(), 11000000u);
}

TEST(PosixCommandRunnerTest, InputIsDeliveredEvenAfterTheOutputsClose) {
  PosixCommandRunner runner;
  const std::filesystem::path count_file =
      std::filesystem::temp_directory_path() / ("varnok-runner-" + std::to_string(::getpid()));
  // The child closes both outputs first, so the runner sees them end while most of the 3 MiB input
  // is still unsent. It has to go on writing until the input is delivered. The count goes to a
  // file because standard output is already closed.
  CommandSpec spec = shell("exec >&- 2>&-; wc -c < /dev/stdin > \"$0\"", std::string(3 << 20, 'x'));
  // The first argument after the script is its $0, which gets the path into the script without
  // quoting it there.
  spec.arguments.push_back(count_file.string());
  const Result<CommandOutput> output = runner.run(spec);
  ASSERT_TRUE(output) << output.error().message();
  std::ifstream count(count_file);
  std::size_t counted = 0;
  count >> counted;
  EXPECT_EQ(counted, std::size_t{3} << 20);
  std::filesystem::remove(count_file);
}

TEST(PosixCommandRunnerTest, ChildThatIgnoresItsInputIsABrokenPipeNotACrash) {
  PosixCommandRunner runner;
  const std::size_t before = open_descriptor_count();
  // 4 MiB is far more than a pipe holds by default, so the runner is bound to write to a pipe with
  // no reader. A short input could fit in the buffer and hide the case. The error takes the place
  // of the child's output and its exit code 3.
  const Result<CommandOutput> output =
      runner.run(shell("exec 0<&-; echo closed; exit 3", std::string(4 * 1024 * 1024, 'x')));
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io_error(), nullptr);
  EXPECT_EQ(output.error().io_error()->kind(), IoKind::BrokenPipe);
  EXPECT_EQ(output.error().io_error()->os_code(), EPIPE);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(PosixCommandRunnerTest, MissingProgramIsAnIoErrorWithTheOsCode) {
  PosixCommandRunner runner;
  // Counted before the failed start, to show that the pipes made for the child are closed on this
  // path too.
  const std::size_t before = open_descriptor_count();
  const Result<CommandOutput> output = runner.run(
      CommandSpec{.program = "varnok-no-such-program", .arguments = {}, .standard_input = "x"});
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io_error(), nullptr);
  EXPECT_EQ(output.error().io_error()->os_code(), ENOENT);
  EXPECT_EQ(
      output.error().message(),
      "I/O error: cannot start varnok-no-such-program: No such file or directory (os error 2)");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(PosixCommandRunnerTest, ChildGetsOnlyItsStandardStreams) {
  PosixCommandRunner runner;
  // As a library might leave one: inheritable, without close-on-exec.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  // Counted with the extra descriptor already open, so the later comparison covers just what the
  // run leaves behind.
  const std::size_t before = open_descriptor_count();
  const Result<CommandOutput> output = runner.run(shell("ls /proc/$$/fd"));
  ASSERT_TRUE(output);
  // An inherited descriptor would add its number to this list.
  EXPECT_EQ(output->standard_output, "0\n1\n2\n");
  EXPECT_EQ(open_descriptor_count(), before);
  ::close(inheritable);
}

TEST(PosixCommandRunnerTest, SignalDeathIsANonZeroExit) {
  PosixCommandRunner runner;
  const Result<CommandOutput> output = runner.run(shell("kill -TERM $$"));
  ASSERT_TRUE(output);
  // Follows the shell convention of 128 plus the signal number: SIGTERM is 15, which gives 143.
  EXPECT_EQ(output->exit_code, 128u + 15u);
}

TEST(PosixCommandRunnerTest, AChildPastItsTimeLimitIsStoppedAndTheRunTimesOut) {
  PosixCommandRunner runner;
  CommandSpec spec = shell("exec sleep 600");
  spec.time_limit = std::chrono::seconds(1);
  const Result<CommandOutput> output = runner.run(spec);
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io_error(), nullptr);
  EXPECT_EQ(output.error().io_error()->kind(), IoKind::TimedOut);
  EXPECT_EQ(output.error().message(),
            "I/O error: /bin/sh did not finish within 1 s and was stopped");
  spec = shell("echo quick");
  spec.time_limit = std::chrono::seconds(60);
  ASSERT_TRUE(runner.run(spec));
}

// What root starts may gain no rights through what it runs, holds no core file of root's memory
// and learns nothing from this process's environment.
TEST(PosixCommandRunnerTest, AsRootAChildRunsWithNoNewPrivilegesLimitsAndAMinimalEnvironment) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the confinement applies to helpers started by root";
  ::setenv("VARNOK_RUNNER_SECRET", "root's", 1);
  PosixCommandRunner runner;
  const Result<CommandOutput> output =
      runner.run(shell("grep NoNewPrivs /proc/self/status; ulimit -c; ulimit -n; env | sort"));
  ::unsetenv("VARNOK_RUNNER_SECRET");
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->standard_output,
            "NoNewPrivs:\t1\n0\n256\nLC_ALL=C.UTF-8\nPATH=" + std::string(kTrustedSearchPath) +
                "\nPWD=" + std::filesystem::current_path().string() + "\n");
}

// A folder of planted programs, put first on PATH and made the current folder, as an attacker
// who can write to a folder on a user's PATH would arrange; all is restored afterwards.
class PlantedProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("varnok-planted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // plant() writes this path into each script, so it must be set before the first call.
    marker_ = folder_ / "ran";
    // Named like a system program, and one only this folder has.
    plant("printf");
    plant("varnok-planted-tool");
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    saved_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    saved_folder_ = std::filesystem::current_path();
    // Puts three kinds of entry ahead of the real ones: the absolute folder, a dot and an empty
    // entry. The last two stand for the current folder, which becomes the same folder below.
    const std::string planted_path = folder_.string() + ":.::" + saved_path_.value_or("/usr/bin");
    ::setenv("PATH", planted_path.c_str(), 1);
    std::filesystem::current_path(folder_);
  }

  void TearDown() override {
    // Leaves the folder before it is deleted, so the process does not stay in a folder that is
    // gone.
    std::filesystem::current_path(saved_folder_);
    // An unset PATH is restored as unset, which differs from an empty one.
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::remove_all(folder_);
  }

  void plant(const std::string& name) {
    const std::filesystem::path planted = folder_ / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so keeping the stream in a variable could make the planted
    // program fail to start.
    std::ofstream(planted) << "#!/bin/sh\necho planted\ntouch '" << marker_.string() << "'\n";
    ::chmod(planted.c_str(), 0755);
  }

  // The marker reveals a planted program that ran even if its output was lost.
  bool planted_program_ran() const { return std::filesystem::exists(marker_); }

  std::filesystem::path folder_;
  std::filesystem::path marker_;
  std::optional<std::string> saved_path_;
  std::filesystem::path saved_folder_;
};

TEST_F(PlantedProgramsTest, BareOrRelativeNamesNeverStartAPlantedProgram) {
  PosixCommandRunner runner;
  const Result<CommandOutput> system_one = runner.run(program("printf", {"[%s]", "real"}));
  ASSERT_TRUE(system_one) << system_one.error().message();
  // The planted printf would answer "planted", so this text proves that the system's own program
  // ran.
  EXPECT_EQ(system_one->standard_output, "[real]");

  // All three names exist in the current folder, yet each must fail as if it were missing. The
  // first is also in a folder on the caller's PATH.
  for (const std::string name : {"varnok-planted-tool", "./varnok-planted-tool", "./printf"}) {
    const Result<CommandOutput> planted = runner.run(program(name));
    ASSERT_FALSE(planted) << name;
    ASSERT_NE(planted.error().io_error(), nullptr);
    EXPECT_EQ(planted.error().io_error()->os_code(), ENOENT);
    EXPECT_NE(planted.error().message().find(name), std::string::npos);
  }
  EXPECT_FALSE(planted_program_ran());
}

TEST_F(PlantedProgramsTest, AnAbsolutePathRunsAsGiven) {
  PosixCommandRunner runner;
  const Result<CommandOutput> output =
      runner.run(program((folder_ / "varnok-planted-tool").string()));
  ASSERT_TRUE(output) << output.error().message();
  // An absolute path skips the search, so here the planted script is expected to run.
  EXPECT_EQ(output->standard_output, "planted\n");
}

// A user's child keeps the rest of the environment; one that root starts gets none of it.
TEST_F(PlantedProgramsTest, ChildGetsTheTrustedPathAndTheRestOfTheEnvironmentUnlessRoot) {
  ::setenv("VARNOK_RUNNER_PROBE", "kept", 1);
  PosixCommandRunner runner;
  // A program the child starts by name ("env mcopy") is looked up on the child's PATH.
  const Result<CommandOutput> output = runner.run(shell(
      "printf '%s|%s' \"$PATH\" \"$VARNOK_RUNNER_PROBE\"; env varnok-planted-tool 2>/dev/null"));
  ::unsetenv("VARNOK_RUNNER_PROBE");
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->standard_output,
            std::string(kTrustedSearchPath) + "|" + (::geteuid() == 0 ? "" : "kept"));
  EXPECT_EQ(output->exit_code, 127u);
  EXPECT_FALSE(planted_program_ran());
}

}  // namespace
}  // namespace varnok
