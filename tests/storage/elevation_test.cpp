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

 private:
  Result<std::filesystem::path> path_;
  std::vector<std::string> arguments_;
};

const std::vector<std::string> kElevationArguments = {"-NoProfile", "-NonInteractive", "-Command"};

std::vector<std::string> elevation_arguments(std::string script) {
  std::vector<std::string> arguments = kElevationArguments;
  arguments.push_back(std::move(script));
  return arguments;
}

TEST(IsProcessElevatedTest, TrueOnlyForTrueInAnyCase) {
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
  EXPECT_EQ(runner.specs().size(), 1u);
}

TEST(RelaunchAsAdminTest, StartsTheSameProgramWithTheSameArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string script;
  };
  const std::vector<Case> cases = {
      {{}, "Start-Process -Verb RunAs -FilePath '/Users/O''Brien/varnok flasher'"},
      {{"--reset"},
       "Start-Process -Verb RunAs -FilePath '/Users/O''Brien/varnok flasher' -ArgumentList "
       "@('--reset')"},
      {{"a", "b c"},
       "Start-Process -Verb RunAs -FilePath '/Users/O''Brien/varnok flasher' -ArgumentList "
       "@('a', 'b c')"},
  };
  for (const Case& c : cases) {
    ScriptedCommandRunner runner;
    runner.then_output("False").then_output("");
    FakeRunningProcess process(std::filesystem::path("/Users/O'Brien/varnok flasher"), c.arguments);
    EXPECT_EQ(relaunch_as_admin(runner, process), RelaunchOutcome::Started);
    ASSERT_EQ(runner.specs().size(), 2u);
    EXPECT_EQ(runner.specs().at(1).program, "powershell");
    EXPECT_EQ(runner.specs().at(1).arguments, elevation_arguments(c.script));
  }
}

TEST(RelaunchAsAdminTest, FailuresKeepTheProcessRunning) {
  FakeRunningProcess process(std::filesystem::path("/opt/varnok"), {});

  ScriptedCommandRunner declined;
  declined.then_output("False").then_exit(
      1,
      "Start-Process : This command cannot be run due to the error: The operation was "
      "canceled by the user.");
  const Result<RelaunchOutcome> refused = relaunch_as_admin(declined, process);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "powershell (request admin relaunch)");
  EXPECT_EQ(refused.error().detail(),
            "Start-Process : This command cannot be run due to the error: The operation was "
            "canceled by the user.");

  ScriptedCommandRunner check_fails;
  check_fails.then(fail(AppError::io(IoError::from_os(2, IoKind::Other, "not found"))));
  EXPECT_EQ(relaunch_as_admin(check_fails, process).error().kind(), ErrorKind::Io);
  EXPECT_EQ(check_fails.specs().size(), 1u);

  ScriptedCommandRunner no_path_runner;
  no_path_runner.then_output("False");
  FakeRunningProcess no_path(fail(AppError::io(IoError::from_os(122, IoKind::Other, "too long"))),
                             {});
  EXPECT_EQ(relaunch_as_admin(no_path_runner, no_path).error().kind(), ErrorKind::Io);
  EXPECT_EQ(no_path_runner.specs().size(), 1u);
}

}  // namespace
}  // namespace varnok
