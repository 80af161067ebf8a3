#include "platform/linux/posix_command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace varnok {
namespace {

CommandSpec shell(std::string script, std::optional<std::string> input = std::nullopt) {
  return CommandSpec{.program = "/bin/sh",
                     .arguments = {"-c", std::move(script)},
                     .standard_input = std::move(input)};
}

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
  EXPECT_EQ(output->exit_code, 7u);
  EXPECT_EQ(output->standard_output, "out\n");
  EXPECT_EQ(output->standard_error, "err");
}

TEST(PosixCommandRunnerTest, PassesEachArgumentUnchanged) {
  PosixCommandRunner runner;
  const std::string tricky = "$x='a:\\'; { \"q\" } `n * ";
  const Result<CommandOutput> output = runner.run(CommandSpec{
      .program = "printf", .arguments = {"[%s]", tricky, ""}, .standard_input = std::nullopt});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->standard_output, "[" + tricky + "][]");
}

TEST(PosixCommandRunnerTest, StandardInputIsTheGivenBytesOrEmpty) {
  PosixCommandRunner runner;
  std::string binary = "select disk 2\nclean\n";
  binary += std::string("\0\xFF\n", 3);
  const Result<CommandOutput> fed = runner.run(shell("cat", binary));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->standard_output, binary);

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
  input.back() = '$';
  const Result<CommandOutput> output =
      runner.run(shell("head -c 6000000 /dev/zero >&2; cat; head -c 5000000 /dev/zero >&2", input));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_EQ(output->standard_output, input);
  EXPECT_EQ(output->standard_error.size(), 11000000u);
}

TEST(PosixCommandRunnerTest, InputIsDeliveredEvenAfterTheOutputsClose) {
  PosixCommandRunner runner;
  const std::filesystem::path count_file =
      std::filesystem::temp_directory_path() / ("varnok-runner-" + std::to_string(::getpid()));
  CommandSpec spec = shell("exec >&- 2>&-; wc -c < /dev/stdin > \"$0\"", std::string(3 << 20, 'x'));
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
  const std::size_t before = open_descriptor_count();
  const Result<CommandOutput> output = runner.run(
      CommandSpec{.program = "varnok-no-such-program", .arguments = {}, .standard_input = "x"});
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io_error(), nullptr);
  EXPECT_EQ(output.error().io_error()->os_code(), ENOENT);
  EXPECT_EQ(output.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(PosixCommandRunnerTest, ChildGetsOnlyItsStandardStreams) {
  PosixCommandRunner runner;
  // As a library might leave one: inheritable, without close-on-exec.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const std::size_t before = open_descriptor_count();
  const Result<CommandOutput> output = runner.run(shell("ls /proc/$$/fd"));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output, "0\n1\n2\n");
  EXPECT_EQ(open_descriptor_count(), before);
  ::close(inheritable);
}

TEST(PosixCommandRunnerTest, SignalDeathIsANonZeroExit) {
  PosixCommandRunner runner;
  const Result<CommandOutput> output = runner.run(shell("kill -TERM $$"));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 128u + 15u);
}

}  // namespace
}  // namespace varnok
