#include "core/storage/windows_command_line.h"

namespace varnok {

std::string quote_windows_argument(std::string_view argument) {
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs_quotes)
    return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote escape it, so they are doubled and the quote is escaped too.
    const std::size_t copies = c == '"' ? backslashes * 2 + 1 : backslashes;
    quoted.append(copies, '\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows: trailing backslashes would escape it.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string windows_command_line(const CommandSpec& spec) {
  // The program name is read up to the next space, or between quotes, with no escapes.
  std::string line = spec.program.find_first_of(" \t") == std::string::npos
                         ? spec.program
                         : "\"" + spec.program + "\"";
  for (const std::string& argument : spec.arguments)
    line += " " + quote_windows_argument(argument);
  return line;
}

}  // namespace varnok
