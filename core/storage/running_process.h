#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app_error.h"

namespace varnok {

// What this process was started as, so that it can start itself again.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  virtual Result<std::filesystem::path> executable_path() = 0;
  // The command-line arguments after the program name, in the order given.
  virtual std::vector<std::string> arguments() = 0;
  // Starts `executable` elevated with `arguments` (the system asks the user for consent first)
  // and returns once it runs. Fails with the system's error, ERROR_CANCELLED when the user
  // declined.
  virtual Status start_elevated(const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments) = 0;
};

}  // namespace varnok
