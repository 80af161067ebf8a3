#pragma once

#include <string>
#include <string_view>

#include "core/storage/command_runner.h"

namespace varnok {

// One argument as the Windows C runtime and CommandLineToArgvW read it back: enclosed in double
// quotes when it is empty or holds white space or a quote, with backslashes doubled only where
// they come before a double quote.
std::string quote_windows_argument(std::string_view argument);

// The command line CreateProcessW gets for a spec: the program, then every argument quoted.
std::string windows_command_line(const CommandSpec& spec);

}  // namespace varnok
