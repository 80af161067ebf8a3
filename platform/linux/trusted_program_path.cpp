/*
 * Turns a program name into an absolute path without consulting the inherited PATH, and builds a
 * child environment whose PATH has the same default folders. The two belong together: the first
 * fixes which program starts, the second which programs it can start by name.
 */
#include "platform/linux/trusted_program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/linux_os_error.h"

namespace varnok {
namespace {

// Directories can pass the X_OK test as well, so the regular-file test is needed to rule them out.
bool is_executable_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

AppError not_found(std::string_view program) {
  return linux_os_error("cannot start " + std::string(program), ENOENT);
}

}  // namespace

Result<std::string> trusted_program_path(std::string_view program, std::string_view search_path) {
  if (program.find('/') != std::string_view::npos) {
    if (program.front() != '/')
      return fail(not_found(program));
    // An absolute path is returned without checking that it exists, so a missing file shows up
    // only when it is started.
    return std::string(program);
  }
  if (program.empty())
    return fail(not_found(program));
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    // The last folder has no colon after it, so the rest becomes empty and the loop ends.
    search_path =
        colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    // Only absolute folders: an empty or relative entry would mean the current folder.
    if (folder.empty() || folder.front() != '/')
      continue;
    std::string candidate(folder);
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate))
      return candidate;
  }
  return fail(not_found(program));
}

std::vector<std::string> with_trusted_search_path(const char* const* environment) {
  std::vector<std::string> entries;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The '=' belongs to the test, so PATHEXT=x is kept.
    if (!text.starts_with("PATH="))
      entries.emplace_back(text);
  }
  entries.push_back("PATH=" + std::string(kTrustedSearchPath));
  return entries;
}

}  // namespace varnok
