/*
 * Checks how PowerShell and DiskPart are started and how their results are read, using a scripted
 * runner that hands out queued replies and records the CommandSpec of a call. Replies are queued
 * before the call that takes them; the recorded spec then shows the program, arguments and
 * standard input. PowerShell gets its script as the last argument and yields trimmed text, while
 * DiskPart gets it on standard input and yields only a status.
 */
#include "core/storage/system_commands.h"

#include <gtest/gtest.h>

#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using testing::ScriptedCommandRunner;

TEST(SystemCommandsTest, PowershellGetsTheScriptAsOneArgumentAfterItsOptions) {
  ScriptedCommandRunner runner;
  runner.then_output("  done \r\n");
  const std::string script = "$x='a:\\'; if ($x) { Write-Output $x }";
  EXPECT_EQ(run_powershell(runner, script), "done");

  const CommandSpec spec = runner.specs().at(0);
  EXPECT_EQ(spec.program, "powershell");
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command", script}));
  EXPECT_FALSE(spec.standard_input.has_value());
}

TEST(SystemCommandsTest, PowershellSuccessDecodesStdoutAndIgnoresStderr) {
  // The UTF-8 form of U+FFFD. A byte 0xFF cannot occur in valid UTF-8, so `Disk\xFFName` comes
  // back with this character in its place instead of failing the call.
  const std::string kReplacement = "\xEF\xBF\xBD";
  const std::vector<std::pair<CommandOutput, std::string>> cases = {
      {{0, " \n\t ", ""}, ""},
      {{0, "Disk\xFFName\n", ""}, "Disk" + kReplacement + "Name"},
      {{0, "value", "WARNING: something odd"}, "value"},
  };
  for (const auto& [output, expected] : cases) {
    ScriptedCommandRunner runner;
    runner.then(output);
    EXPECT_EQ(run_powershell(runner, "script"), expected);
  }
}

TEST(SystemCommandsTest, FailureSummaryPutsStderrFirst) {
  // Both streams are trimmed and the non-empty ones joined with `; `, so stdout ` B ` and stderr `
  // A ` give `A; B`. If both are blank, a fixed text keeps the message from being empty.
  const std::vector<std::pair<CommandOutput, std::string>> cases = {
      {{1, " B \n", " A \n"}, "A; B"},
      {{1, "", ""}, "command failed without details"},
      {{1, " \n", "\t"}, "command failed without details"},
      {{1, "only out\n", ""}, "only out"},
      {{2, "", "only err"}, "only err"},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(summarize_command_failure(output), expected);
}

TEST(SystemCommandsTest, NonZeroExitBecomesCommandFailedWithProgramLabel) {
  ScriptedCommandRunner runner;
  runner.then_exit(1, "Get-Disk : Access denied", "partial");
  const Result<std::string> powershell = run_powershell(runner, "script");
  ASSERT_FALSE(powershell);
  EXPECT_EQ(powershell.error().kind(), ErrorKind::CommandFailed);
  EXPECT_EQ(powershell.error().message(),
            "Failed to run `powershell`: Get-Disk : Access denied; partial");

  // This exit code is above 2147483647, the largest signed 32-bit value, so it has to be held
  // unsigned. Only the outer line breaks are trimmed from the output; the one between the two
  // sentences stays.
  runner.then_exit(2147942405u, "", "\r\nVirtual Disk Service error:\r\nAccess is denied.\r\n");
  const Status diskpart = run_diskpart(runner, "rescan\n");
  ASSERT_FALSE(diskpart);
  EXPECT_EQ(diskpart.error().message(),
            "Failed to run `diskpart`: Virtual Disk Service error:\r\nAccess is denied.");
}

TEST(SystemCommandsTest, DiskpartReadsTheScriptFromStandardInput) {
  ScriptedCommandRunner runner;
  runner.then_output("Microsoft DiskPart version 10.0\r\n");
  ASSERT_TRUE(run_diskpart(runner, "rescan\n"));
  const CommandSpec spec = runner.specs().at(0);
  EXPECT_EQ(spec.program, "diskpart");
  EXPECT_TRUE(spec.arguments.empty());
  EXPECT_EQ(spec.standard_input, "rescan\n");
}

TEST(SystemCommandsTest, StartFailurePassesThroughWithItsOsCode) {
  ScriptedCommandRunner runner;
  // Here the runner itself fails, so there is no exit code or output to summarize. The I/O error
  // must come back with its code 740 rather than as a CommandFailed.
  runner.then(fail(AppError::io(
      IoError::from_os(740, IoKind::Other, "The requested operation requires elevation."))));
  const Status result = run_diskpart(runner, "rescan\n");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().io_error(), nullptr);
  EXPECT_EQ(result.error().io_error()->os_code(), 740);
}

}  // namespace
}  // namespace varnok
