/*
 * Checks how the program is restarted as root through pkexec: the command line, the polkit action
 * that applies, and how the outcome of the start is judged. The command tests pass a made-up
 * environment instead of the process's own. The Wayland socket makes a round trip:
 * pkexec_relaunch_command can put it first as --wayland-display, and take_relaunch_display removes
 * it from there, so both sides must agree on spelling and position. The FakePkexec tests start
 * real processes and take real time.
 */
#include "platform/linux/linux_relaunch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/linux/trusted_program_path.h"

namespace varnok {
namespace {

using Strings = std::vector<std::string>;

// The lambda holds its own copy of the map, so the lookup stays usable after this function
// returns. A name that is not in the map gives nullopt, which keeps unset apart from set.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  };
}

// env and pkexec come from the system's folders, and root gets no folder of the user's but the
// display it must draw on.
TEST(LinuxRelaunchTest, RunsAnyOtherBuildThroughEnvWithItsArgumentsAndDisplay) {
  const std::string env = trusted_program_path("env").value();
  ASSERT_TRUE(env.starts_with("/")) << env;
  const auto x11 = environment_of(
      {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(pkexec_relaunch_command("/opt/varnok/varnok-flasher", {"--reset", "a b"}, x11,
                                    PkexecAction::Generic),
            (Strings{"pkexec", env, "DISPLAY=:0", "XAUTHORITY=/home/ann/.Xauthority",
                     "/opt/varnok/varnok-flasher", "--reset", "a b"}));

  // The relative socket name is joined to the runtime folder, giving /run/user/1000/wayland-0, so
  // XDG_RUNTIME_DIR itself need not be handed to root.
  const auto wayland =
      environment_of({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  EXPECT_EQ(pkexec_relaunch_command("/usr/bin/varnok-flasher", {}, wayland, PkexecAction::Generic),
            (Strings{"pkexec", env, "WAYLAND_DISPLAY=/run/user/1000/wayland-0",
                     "/usr/bin/varnok-flasher"}));
}

TEST(LinuxRelaunchTest, RefusesAProgramPathThatEnvWouldTakeForAVariable) {
  // env reads leading arguments that contain "=" as assignments: this path would set a variable
  // /opt/a to b/varnok-flasher and no program would run. The command is therefore refused while it
  // is being built.
  const auto command = pkexec_relaunch_command("/opt/a=b/varnok-flasher", {}, environment_of({}),
                                               PkexecAction::Generic);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().kind(), ErrorKind::CommandFailed);
  EXPECT_EQ(command.error().text(), "pkexec (request admin relaunch)");
}

// Under our action pkexec itself must run the program, or it would pick its generic action for
// env; it keeps DISPLAY and XAUTHORITY, and the Wayland socket travels as an absolute path.
TEST(LinuxRelaunchTest, RunsTheInstalledProgramDirectlyUnderItsAction) {
  struct Case {
    std::map<std::string, std::string> environment;
    Strings command;
  };
  // The display argument stands before --reset because take_relaunch_display looks at the first
  // argument only. A socket that is already absolute, such as /tmp/w-1, passes unchanged and needs
  // no runtime folder.
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}},
       {"pkexec", "/usr/bin/varnok-flasher", "--reset", "a b"}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"pkexec", "/usr/bin/varnok-flasher", "--wayland-display=/run/user/1000/wayland-0",
        "--reset", "a b"}},
      {{{"WAYLAND_DISPLAY", "/tmp/w-1"}},
       {"pkexec", "/usr/bin/varnok-flasher", "--wayland-display=/tmp/w-1", "--reset", "a b"}},
      // A relative socket with no runtime folder to find it in: the X display must do.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       {"pkexec", "/usr/bin/varnok-flasher", "--reset", "a b"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(
        pkexec_relaunch_command("/usr/bin/varnok-flasher", {"--reset", "a b"},
                                environment_of(test.environment), PkexecAction::VarnokFlasher),
        test.command)
        << ::testing::PrintToString(test.environment);
  }
}

TEST(LinuxRelaunchTest, FindsOurActionOnlyForTheProgramItNames) {
  const std::string policy =
      "<action id=\"com.morvane.varnokflasher.write-cards\">\n"
      "    <annotate "
      "key=\"org.freedesktop.policykit.exec.path\">/usr/bin/varnok-flasher</annotate>\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n";
  EXPECT_EQ(pkexec_action_for(policy, "/usr/bin/varnok-flasher"), PkexecAction::VarnokFlasher);
  // The whole annotated path must match: this one is longer and /usr/bin/varnok is shorter, so a
  // prefix test in either direction would pick the wrong action.
  EXPECT_EQ(pkexec_action_for(policy, "/usr/bin/varnok-flasher-cli"), PkexecAction::Generic);
  EXPECT_EQ(pkexec_action_for(policy, "/usr/bin/varnok"), PkexecAction::Generic);
  EXPECT_EQ(pkexec_action_for(policy, "/home/ann/src/build/release/app/varnok-flasher"),
            PkexecAction::Generic);
  EXPECT_EQ(pkexec_action_for("", "/usr/bin/varnok-flasher"), PkexecAction::Generic);
}

TEST(LinuxRelaunchTest, RestartsTheInstalledProgramAfterAnUpgradeReplacedIt) {
  // Linux adds " (deleted)" to the target of /proc/self/exe once the running file has been
  // unlinked. With the suffix left on, the path would not lead to the newly installed program.
  EXPECT_EQ(installed_program_path("/usr/bin/varnok-flasher (deleted)"), "/usr/bin/varnok-flasher");
  EXPECT_EQ(installed_program_path("/usr/bin/varnok-flasher"), "/usr/bin/varnok-flasher");
}

TEST(LinuxRelaunchTest, TheElevatedCopyTakesTheWaylandDisplayFromItsFirstArgument) {
  struct Case {
    Strings arguments;
    std::optional<std::string> socket;
    Strings left;
  };
  const std::vector<Case> cases = {
      {{"--wayland-display=/run/user/1000/wayland-0", "--reset"},
       "/run/user/1000/wayland-0",
       {"--reset"}},
      {{"--reset"}, std::nullopt, {"--reset"}},
      {{}, std::nullopt, {}},
      // Only where the relaunch puts it, and only as an absolute path.
      {{"--reset", "--wayland-display=/tmp/w"},
       std::nullopt,
       {"--reset", "--wayland-display=/tmp/w"}},
      {{"--wayland-display=wayland-0"}, std::nullopt, {"--wayland-display=wayland-0"}},
  };
  // Each case is copied because take_relaunch_display edits the list in place; given keeps the
  // original arguments for the failure messages.
  for (Case test : cases) {
    const Strings given = test.arguments;
    EXPECT_EQ(take_relaunch_display(test.arguments), test.socket)
        << ::testing::PrintToString(given);
    EXPECT_EQ(test.arguments, test.left) << ::testing::PrintToString(given);
  }
}

// Stand-ins for pkexec: a script named pkexec keeps that process name until it either ends (the
// user refused) or replaces itself with the program it was asked to run.
class FakePkexec : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnok-pkexec-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Strings fake(const std::string& body) {
    const std::filesystem::path script = folder_ / "pkexec";
    // The stream is a temporary that closes at the end of this statement, and it must, as Linux
    // refuses to execute a file still open for writing. The 0.3 second sleep keeps the process
    // waiting under the name pkexec long enough to be polled.
    std::ofstream(script) << "#!/bin/sh\nsleep 0.3\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return {script.string()};
  }

  std::filesystem::path folder_;
};

TEST_F(FakePkexec, ReportsStartedOnceTheProgramRuns) {
  int polls = 0;
  const auto sleep = [&](std::chrono::milliseconds pause) {
    ++polls;
    std::this_thread::sleep_for(pause);
  };
  // exec keeps the process id but changes the name from pkexec to sleep, which shows that the
  // requested program has taken over.
  EXPECT_EQ(start_elevated_copy(fake("exec sleep 1"), sleep), RelaunchOutcome::Started);
  EXPECT_GT(polls, 0);
  // An exit code of 0 counts as started too, since pkexec passes on the code of the program it
  // ran.
  EXPECT_EQ(start_elevated_copy(fake("exit 0"), sleep), RelaunchOutcome::Started);
}

TEST_F(FakePkexec, ReportsARefusal) {
  const auto sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  for (const char* refusal : {"exit 126", "exit 127"}) {
    const Result<RelaunchOutcome> outcome = start_elevated_copy(fake(refusal), sleep);
    ASSERT_FALSE(outcome) << refusal;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::CommandFailed);
    EXPECT_EQ(outcome.error().text(), "pkexec (request admin relaunch)");
  }
  // A launcher that does not exist fails before there is any exit code to judge, so the error is
  // Io rather than CommandFailed.
  const Result<RelaunchOutcome> missing =
      start_elevated_copy({(folder_ / "missing").string()}, sleep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace varnok
