#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/command_bodies.h"
#include "core/app/environment_lookup.h"

namespace varnok {

inline constexpr const char* kRelaunchLabel = "pkexec (request admin relaunch)";

// Where the package puts the polkit action of the restart; polkit reads no other folder.
inline constexpr const char* kPolkitPolicyFile =
    "/usr/share/polkit-1/actions/com.morvane.varnokflasher.policy";

// Put first on the elevated copy's command line: pkexec passes no Wayland variable on.
inline constexpr std::string_view kRelaunchDisplayOption = "--wayland-display=";

// Which polkit action pkexec will pick for the program.
enum class PkexecAction {
  // pkexec's own: a dialog about running some path as the super user, and no display kept.
  Generic,
  // Ours: the dialog names Varnok Flasher and says why, and DISPLAY and XAUTHORITY are kept.
  VarnokFlasher,
};

// pkexec picks the action whose exec path annotation is the program's path, exactly.
PkexecAction pkexec_action_for(std::string_view policy_text,
                               const std::filesystem::path& executable);

// The path /proc/self/exe gave for this program. After a package upgrade replaced the file the
// link ends in " (deleted)"; the relaunch then starts the installed program at the same path.
std::filesystem::path installed_program_path(const std::filesystem::path& running);

// pkexec starts programs with a clean environment. Under our action it keeps the X display and
// the relaunch passes the Wayland one as an option; any other build goes through `env`, which
// hands the window system's variables to the elevated copy so that it can open its window on
// the same display.
Result<std::vector<std::string>> pkexec_relaunch_command(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const EnvironmentLookup& environment,
                                                         PkexecAction action);

// The elevated copy's side: takes the Wayland display the relaunch put first in `arguments`.
std::optional<std::string> take_relaunch_display(std::vector<std::string>& arguments);

// Takes the relaunch's Wayland display out of `arguments` and sets WAYLAND_DISPLAY to it, before
// the window system is opened.
void adopt_relaunch_display(std::vector<std::string>& arguments);

// The arguments this process was started with, without the program name.
std::vector<std::string> current_process_arguments();

// Starts the command (pkexec ...) and waits until pkexec has either handed over to the program,
// which then runs on its own, or ended because the user refused the authentication.
Result<RelaunchOutcome> start_elevated_copy(
    const std::vector<std::string>& command,
    const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace varnok
