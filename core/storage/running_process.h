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
};

}  // namespace varnok
