#pragma once

#include "core/storage/command_runner.h"

namespace varnok {

// Runs programs with posix_spawn: a bare name is found only in the trusted system folders (never
// on the inherited PATH or in the current folder), the child gets only its three standard
// streams and that same trusted PATH, and both output pipes are drained while the input is still
// being written, so a child that prints a lot before it reads everything cannot stall either side.
class PosixCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const CommandSpec& spec) override;
};

}  // namespace varnok
