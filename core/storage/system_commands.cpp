/*
 * Runs PowerShell and diskpart scripts through a CommandRunner and turns what comes back into
 * results. An error from the runner itself is passed on as it is, while a nonzero exit code
 * becomes a CommandFailed error whose detail is drawn from both output streams.
 */
#include "core/storage/system_commands.h"

#include <utility>

#include "core/app/utf8.h"

namespace varnok {

std::string decode_command_text(std::string_view bytes) {
  return std::string(trim_whitespace(to_valid_utf8(bytes)));
}

std::string summarize_command_failure(const CommandOutput& output) {
  const std::string error = decode_command_text(output.standard_error);
  const std::string out = decode_command_text(output.standard_output);
  // Both texts are trimmed by now, so a stream of bare line ends counts as empty: "Denied\r\n" and
  // "Code 5\n" give "Denied; Code 5".
  if (!error.empty() && !out.empty())
    return error + "; " + out;
  if (!error.empty())
    return error;
  if (!out.empty())
    return out;
  return "command failed without details";
}

CommandSpec powershell_spec(std::string script) {
  return CommandSpec{
      .program = std::string(kPowershellLabel),
      .arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                    std::move(script)},
      .standard_input = std::nullopt,
  };
}

Result<std::string> run_powershell(CommandRunner& runner, std::string script) {
  Result<CommandOutput> output = runner.run(powershell_spec(std::move(script)));
  if (!output)
    return fail(std::move(output.error()));
  // The exit code alone decides: text on standard error with exit code 0 is no failure and is
  // dropped.
  if (output->exit_code != 0) {
    return fail(AppError::command_failed(std::string(kPowershellLabel),
                                         summarize_command_failure(*output)));
  }
  return decode_command_text(output->standard_output);
}

Status run_diskpart(CommandRunner& runner, std::string script) {
  Result<CommandOutput> output = runner.run(CommandSpec{
      .program = std::string(kDiskpartLabel),
      .arguments = {},
      .standard_input = std::move(script),
  });
  if (!output)
    return fail(std::move(output.error()));
  // The output is read only on failure; a successful run answers nothing of what diskpart printed.
  if (output->exit_code != 0) {
    return fail(
        AppError::command_failed(std::string(kDiskpartLabel), summarize_command_failure(*output)));
  }
  return {};
}

}  // namespace varnok
