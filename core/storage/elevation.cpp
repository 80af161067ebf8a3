#include "core/storage/elevation.h"

#include <array>

#include "core/app/ascii_text.h"
#include "core/storage/system_commands.h"

namespace varnok {
namespace {

// Besides the apostrophe, PowerShell ends a single-quoted string at the typographic single
// quotes too (U+2018, U+2019, U+201A, U+201B); each is escaped by doubling it, like the
// apostrophe, or a path or argument holding one could end the literal and append code.
constexpr std::array<std::string_view, 4> kTypographicSingleQuotes = {
    "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

std::size_t single_quote_length(std::string_view text) {
  if (text.front() == '\'')
    return 1;
  for (const std::string_view quote : kTypographicSingleQuotes) {
    if (text.starts_with(quote))
      return quote.size();
  }
  return 0;
}

// PowerShell with the elevation conventions: no execution-policy override for these two calls.
CommandSpec elevation_powershell_spec(std::string script) {
  return CommandSpec{
      .program = std::string(kPowershellLabel),
      .arguments = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)},
      .standard_input = std::nullopt,
  };
}

// Runs an elevation script; a non-zero exit reports standard error alone, even when empty.
Result<std::string> run_elevation_script(CommandRunner& runner, std::string script,
                                         std::string_view label) {
  Result<CommandOutput> output = runner.run(elevation_powershell_spec(std::move(script)));
  if (!output)
    return fail(std::move(output.error()));
  if (output->exit_code != 0) {
    return fail(
        AppError::command_failed(std::string(label), decode_command_text(output->standard_error)));
  }
  return decode_command_text(output->standard_output);
}

}  // namespace

std::string quote_powershell_literal(std::string_view text) {
  std::string quoted = "'";
  while (!text.empty()) {
    const std::size_t quote = single_quote_length(text);
    const std::size_t length = quote == 0 ? 1 : quote;
    const std::string_view piece = text.substr(0, length);
    quoted += piece;
    if (quote != 0)
      quoted += piece;
    text.remove_prefix(length);
  }
  return quoted + "'";
}

Result<bool> is_process_elevated(CommandRunner& runner) {
  return run_elevation_script(runner, std::string(kAdminCheckScript), kAdminCheckLabel)
      .map([](const std::string& answer) { return equals_ignoring_ascii_case(answer, "true"); });
}

Result<RelaunchOutcome> relaunch_as_admin(CommandRunner& runner, RunningProcess& process) {
  Result<bool> elevated = is_process_elevated(runner);
  if (!elevated)
    return fail(std::move(elevated.error()));
  if (*elevated)
    return RelaunchOutcome::AlreadyElevated;
  Result<std::filesystem::path> executable = process.executable_path();
  if (!executable)
    return fail(std::move(executable.error()));
  // Started by the shell rather than by a windowless PowerShell, so the consent prompt has this
  // program's window as its owner and comes to the front.
  Status started = process.start_elevated(*executable, process.arguments());
  if (!started)
    return fail(
        AppError::command_failed(std::string(kAdminRelaunchLabel), started.error().message()));
  return RelaunchOutcome::Started;
}

}  // namespace varnok
