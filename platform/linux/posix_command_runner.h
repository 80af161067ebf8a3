#pragma once

#include "core/storage/command_runner.h"

namespace varnok {

// Runs programs with posix_spawn: the program is found on PATH, the child gets only its three
// standard streams, and both output pipes are drained while the input is still being written,
// so a child that prints a lot before it reads everything cannot stall either side.
class PosixCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const CommandSpec& spec) override;
};

}  // namespace varnok
