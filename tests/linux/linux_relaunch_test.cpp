#include "platform/linux/linux_relaunch.h"

#include <gtest/gtest.h>

#include <map>

namespace varnok {
namespace {

using Strings = std::vector<std::string>;

EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  };
}

TEST(LinuxRelaunchTest, RunsTheSameProgramWithItsArgumentsAndDisplay) {
  const auto x11 = environment_of(
      {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(pkexec_relaunch_command("/opt/varnok/varnok-flasher", {"--reset", "a b"}, x11),
            (Strings{"pkexec", "env", "DISPLAY=:0", "XAUTHORITY=/home/ann/.Xauthority",
                     "/opt/varnok/varnok-flasher", "--reset", "a b"}));

  const auto wayland =
      environment_of({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  EXPECT_EQ(pkexec_relaunch_command("/usr/bin/varnok-flasher", {}, wayland),
            (Strings{"pkexec", "env", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
                     "/usr/bin/varnok-flasher"}));
}

TEST(LinuxRelaunchTest, RefusesAProgramPathThatEnvWouldTakeForAVariable) {
  const auto command = pkexec_relaunch_command("/opt/a=b/varnok-flasher", {}, environment_of({}));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().kind(), ErrorKind::CommandFailed);
  EXPECT_EQ(command.error().text(), "pkexec (request admin relaunch)");
}

}  // namespace
}  // namespace varnok
