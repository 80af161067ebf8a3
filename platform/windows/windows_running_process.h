#pragma once

#include "core/storage/running_process.h"

namespace varnok {

// This process's executable and arguments as Windows recorded them at start.
class WindowsRunningProcess final : public RunningProcess {
 public:
  Result<std::filesystem::path> executable_path() override;
  std::vector<std::string> arguments() override;
};

}  // namespace varnok
