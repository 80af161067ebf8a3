#pragma once

#include <string>
#include <string_view>

#include "core/storage/command_runner.h"

namespace varnok {

// Program labels that name the system programs in CommandFailed errors.
inline constexpr std::string_view kPowershellLabel = "powershell";
inline constexpr std::string_view kDiskpartLabel = "diskpart";

// System programs print in whatever encoding they like; we read UTF-8 and show anything else as
// U+FFFD rather than guess a code page, then drop the white space around the text.
std::string decode_command_text(std::string_view bytes);

// The detail of a CommandFailed error: standard error first, then standard output, so the
// program's own complaint leads.
std::string summarize_command_failure(const CommandOutput& output);

// The argument list PowerShell gets for a script: no profile, no prompts, no execution policy in
// the way, and the script as one argument.
CommandSpec powershell_spec(std::string script);

// Runs a PowerShell script and answers its standard output, decoded and trimmed.
Result<std::string> run_powershell(CommandRunner& runner, std::string script);

// Feeds a script to diskpart's standard input; diskpart ends at the end of its input.
Status run_diskpart(CommandRunner& runner, std::string script);

}  // namespace varnok
