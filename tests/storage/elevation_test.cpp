/*
 * Checks how a process finds out whether it has administrator rights and how it starts itself
 * again with them. relaunch_as_admin first asks PowerShell through the command runner; if the
 * answer is no, it takes the path and arguments from RunningProcess and hands them to
 * start_elevated. ScriptedCommandRunner supplies the PowerShell answer and FakeRunningProcess
 * records the start, so nothing is really launched. The quoting of PowerShell literals is tested
 * on its own.
 */
#include "core/storage/elevation.h"

#include <gtest/gtest.h>

#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using testing::ScriptedCommandRunner;

class FakeRunningProcess final : public RunningProcess {
 public:
  FakeRunningProcess(Result<std::filesystem::path> path, std::vector<std::string> arguments)
      : path_(std::move(path)), arguments_(std::move(arguments)) {}

  Result<std::filesystem::path> executable_path() override { return path_; }
  std::vector<std::string> arguments() override { return arguments_; }
  Status start_elevated(const std::filesystem::path& executable,
                        const std::vector<std::string>& arguments) override {
    // Recorded before the answer is given, so an empty list proves that no start was attempted,
    // not merely that none succeeded.
    started.emplace_back(executable, arguments);
    return start_answer;
  }

  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
  // Left at its default this counts as success, which the tests that expect Started depend on.
  Status start_answer;

 private:
  Result<std::filesystem::path> path_;
  std::vector<std::string> arguments_;
};

// -NoProfile keeps the user's profile scripts from adding to the output, which is compared as a
// whole. -NonInteractive makes a prompt fail instead of waiting for a user.
const std::vector<std::string> kElevationArguments = {"-NoProfile", "-NonInteractive", "-Command"};

// The script goes last, as one argument, because -Command treats everything after it as the
// command.
std::vector<std::string> elevation_arguments(std::string script) {
  std::vector<std::string> arguments = kElevationArguments;
  arguments.push_back(std::move(script));
  return arguments;
}

TEST(IsProcessElevatedTest, TrueOnlyForTrueInAnyCase) {
  // The output is trimmed and then compared as a whole, without regard to case, so "True False" is
  // not a yes. Empty output means not elevated and is no error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"True\r\n", true}, {"TRUE", true}, {"  true ", true},
      {"False", false},   {"", false},    {"True False", false},
  };
  for (const auto& [output, elevated] : cases) {
    ScriptedCommandRunner runner;
    runner.then_output(output);
    EXPECT_EQ(is_process_elevated(runner), elevated) << output;
    EXPECT_EQ(runner.specs().at(0).program, "powershell");
    EXPECT_EQ(runner.specs().at(0).arguments,
              elevation_arguments("[bool]([Security.Principal.WindowsPrincipal] "
                                  "[Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole(["
                                  "Security.Principal.WindowsBuiltInRole]::Administrator)"));
  }
}

TEST(IsProcessElevatedTest, NonZeroExitReportsStandardErrorOnly) {
  ScriptedCommandRunner silent;
  // The third argument is standard output. With exit code 1 its "True" must neither count as a yes
  // nor appear in the message, which therefore ends right after the colon and space.
  silent.then_exit(1, "", "True");
  const Result<bool> empty_detail = is_process_elevated(silent);
  ASSERT_FALSE(empty_detail);
  EXPECT_EQ(empty_detail.error().message(), "Failed to run `powershell (admin check)`: ");

  ScriptedCommandRunner talking;
  talking.then_exit(1, " Access denied \r\n", "ignored");
  EXPECT_EQ(is_process_elevated(talking).error().message(),
            "Failed to run `powershell (admin check)`: Access denied");
}

TEST(QuotePowershellLiteralTest, DoublesEverySingleQuoteCharacter) {
  // Inside single quotes PowerShell expands nothing, so the dollar sign, the backtick and double
  // quotes stay as they are. Each single quote is doubled with its own character, not replaced by
  // the plain one. The last case starts with the same two bytes as the typographic single quotes
  // but is a double quote, so the third byte has to be checked as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"--reset", "'--reset'"},
      {"C:\\Users\\O'Brien\\app.exe", "'C:\\Users\\O''Brien\\app.exe'"},
      {"$env:x `n \"q\"", "'$env:x `n \"q\"'"},
      // PowerShell closes a single-quoted string at the typographic single quotes as well.
      {"a\xE2\x80\x99; calc; \xE2\x80\x98",
       "'a\xE2\x80\x99\xE2\x80\x99; calc; \xE2\x80\x98\xE2\x80\x98'"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"caf\xC3\xA9 \xE2\x80\x9C", "'caf\xC3\xA9 \xE2\x80\x9C'"},
  };
  for (const auto& [text, quoted] : cases)
    EXPECT_EQ(quote_powershell_literal(text), quoted) << text;
}

TEST(RelaunchAsAdminTest, ElevatedProcessStartsNothing) {
  ScriptedCommandRunner runner;
  runner.then_output("True");
  FakeRunningProcess process(std::filesystem::path("/opt/varnok"), {});
  EXPECT_EQ(relaunch_as_admin(runner, process), RelaunchOutcome::AlreadyElevated);
  // The one recorded command is the administrator check itself.
  EXPECT_EQ(runner.specs().size(), 1u);
}

TEST(RelaunchAsAdminTest, StartsTheSameProgramWithTheSameArguments) {
  // Covers no argument, one argument, and one with a space that must stay a single element.
  const std::vector<std::vector<std::string>> cases = {{}, {"--reset"}, {"a", "b c"}};
  for (const std::vector<std::string>& arguments : cases) {
    ScriptedCommandRunner runner;
    runner.then_output("False");
    FakeRunningProcess process(std::filesystem::path("/Users/O'Brien/varnok flasher"), arguments);
    EXPECT_EQ(relaunch_as_admin(runner, process), RelaunchOutcome::Started);
    ASSERT_EQ(process.started.size(), 1u);
    // The path has an apostrophe and a space and must arrive unchanged: quoting it here would name
    // a different file.
    EXPECT_EQ(process.started[0].first, std::filesystem::path("/Users/O'Brien/varnok flasher"));
    EXPECT_EQ(process.started[0].second, arguments);
    EXPECT_EQ(runner.specs().size(), 1u) << "only the administrator check runs PowerShell";
  }
}

TEST(RelaunchAsAdminTest, FailuresKeepTheProcessRunning) {
  FakeRunningProcess declining(std::filesystem::path("/opt/varnok"), {});
  // Stands for a user who declines the elevation prompt. A failed start is reported as
  // CommandFailed, with the system's text kept in the detail.
  declining.start_answer =
      fail(AppError::io(IoError::from_os(1223, IoKind::Other, "The operation was canceled")));
  ScriptedCommandRunner declined;
  declined.then_output("False");
  const Result<RelaunchOutcome> refused = relaunch_as_admin(declined, declining);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CommandFailed);
  EXPECT_EQ(refused.error().text(), "powershell (request admin relaunch)");
  EXPECT_NE(refused.error().detail().find("The operation was canceled"), std::string::npos)
      << refused.error().detail();

  FakeRunningProcess process(std::filesystem::path("/opt/varnok"), {});
  ScriptedCommandRunner check_fails;
  // Here the check itself cannot run. Its Io error comes back with its kind unchanged, and no
  // start is attempted on an unknown answer.
  check_fails.then(fail(AppError::io(IoError::from_os(2, IoKind::Other, "not found"))));
  EXPECT_EQ(relaunch_as_admin(check_fails, process).error().kind(), ErrorKind::Io);
  EXPECT_TRUE(process.started.empty());

  ScriptedCommandRunner no_path_runner;
  no_path_runner.then_output("False");
  // The check succeeds but the executable path cannot be read, so there is nothing to start and
  // that error is returned instead.
  FakeRunningProcess no_path(fail(AppError::io(IoError::from_os(122, IoKind::Other, "too long"))),
                             {});
  EXPECT_EQ(relaunch_as_admin(no_path_runner, no_path).error().kind(), ErrorKind::Io);
  EXPECT_TRUE(no_path.started.empty());
}

}  // namespace
}  // namespace varnok
