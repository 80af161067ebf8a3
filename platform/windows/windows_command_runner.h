#pragma once

#include "core/storage/command_runner.h"

namespace varnok {

// Runs programs with CreateProcessW: by their full path under the system folder (never found in
// this program's folder or the current one), no console window, the standard streams on anonymous
// pipes (or the null device for input), both outputs drained by their own threads while the input
// is written, then an unlimited wait for the exit code. The outputs, which console programs write
// in the OEM code page, are handed on as UTF-8.
class WindowsCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const CommandSpec& spec) override;
};

}  // namespace varnok
