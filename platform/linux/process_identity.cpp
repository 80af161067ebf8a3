/*
 * Asks the kernel which file and process id this program runs as, treating a failed or empty
 * /proc/self/exe link as unknown.
 */
#include "platform/process_identity.h"

#include <unistd.h>

namespace varnok {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty())
    return std::nullopt;
  return path;
}

std::uint64_t current_process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

}  // namespace varnok
