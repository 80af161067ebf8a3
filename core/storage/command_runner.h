#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"

namespace varnok {

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;  // undecoded bytes
  std::string standard_error;   // undecoded bytes
};

struct CommandSpec {
  // A bare name ("powershell", "diskpart"): Windows starts it from the system folder only, other
  // systems find it in their fixed system folders.
  std::string program;
  std::vector<std::string> arguments;
  // Bytes written to the child's standard input, which is then closed; without them the child
  // reads from the null device.
  std::optional<std::string> standard_input;
  // A child that has not ended within this is killed and the run fails as timed out; without
  // it the runner waits as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

// Starts a program without a window, feeds its input, drains both output streams at the same
// time and waits for it, at most for the CommandSpec's time limit. A program that cannot be started
// is an Io error.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandOutput> run(const CommandSpec& spec) = 0;
};

}  // namespace varnok
