#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/command_bodies.h"

namespace varnok {

inline constexpr const char* kRelaunchLabel = "pkexec (request admin relaunch)";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// pkexec starts programs with a clean environment; `env` hands the window system's variables to
// the elevated copy so that it can open its window on the same display.
Result<std::vector<std::string>> pkexec_relaunch_command(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const EnvironmentLookup& environment);

// The arguments this process was started with, without the program name.
std::vector<std::string> current_process_arguments();

// Starts the command (pkexec ...) and waits until pkexec has either handed over to the program,
// which then runs on its own, or ended because the user refused the authentication.
Result<RelaunchOutcome> start_elevated_copy(
    const std::vector<std::string>& command,
    const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace varnok
