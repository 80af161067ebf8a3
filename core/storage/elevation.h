#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/command_bodies.h"
#include "core/storage/command_runner.h"
#include "core/storage/running_process.h"

namespace varnok {

inline constexpr std::string_view kAdminCheckLabel = "powershell (admin check)";
inline constexpr std::string_view kAdminRelaunchLabel = "powershell (request admin relaunch)";

inline constexpr std::string_view kAdminCheckScript =
    "[bool]([Security.Principal.WindowsPrincipal] "
    "[Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal."
    "WindowsBuiltInRole]::Administrator)";

// The text as a PowerShell single-quoted literal.
std::string quote_powershell_literal(std::string_view text);

Result<bool> is_process_elevated(CommandRunner& runner);

// Starts an elevated copy of this program with the same arguments unless this one is elevated
// already. After Started the caller ends this process. Any failure to start it, the prompt
// declined among them, is a `CommandFailed` with the relaunch's label.
Result<RelaunchOutcome> relaunch_as_admin(CommandRunner& runner, RunningProcess& process);

}  // namespace varnok
