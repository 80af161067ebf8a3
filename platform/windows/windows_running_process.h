#pragma once

#include "core/storage/running_process.h"

namespace varnok {

// This process's executable and arguments as Windows recorded them at start.
class WindowsRunningProcess final : public RunningProcess {
 public:
  Result<std::filesystem::path> executable_path() override;
  std::vector<std::string> arguments() override;
  // Through the shell's "runas" verb, with this process's window as the consent prompt's owner so
  // the prompt comes to the front, and the program's folder as the working folder.
  Status start_elevated(const std::filesystem::path& executable,
                        const std::vector<std::string>& arguments) override;
};

}  // namespace varnok
