/*
 * Builds the machine summary from /etc/os-release, uname, the effective user id and /sys/block.
 * Each source that cannot be read yields a plain fallback or an empty list, so the remaining facts
 * are still reported.
 */
#include "platform/system_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/linux/card_writer_install.h"

namespace varnok {
namespace {

// The key must start the line, and quotes are dropped wherever they stand: PRETTY_NAME="Example
// Linux" gives Example Linux. An unopenable file reads no lines and ends at the fallback.
std::string os_release_name() {
  std::ifstream file("/etc/os-release");
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(kKey, 0) != 0)
      continue;
    std::string name = line.substr(kKey.size());
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    return name;
  }
  return "Linux";
}

std::string kernel_release() {
  utsname names{};
  if (uname(&names) != 0)
    return "unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

std::vector<std::string> block_devices() {
  std::vector<std::string> names;
  std::error_code ignored;
  // With the error code given, an unreadable folder makes an empty range instead of throwing.
  // Directory order is unspecified, hence the sort below.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

SystemFacts read_system_facts() {
  // The effective id, not the real one, decides what the process may do.
  const uid_t effective = geteuid();
  const CardWriterInstall writer = installed_card_writer();
  const std::string rights =
      effective == 0
          ? "root"
          : "not root (user id " + std::to_string(effective) + "); " +
                (card_writer_ready(writer)
                     ? "cards are written by " + writer.writer.string() + " through pkexec"
                     : "the card writer " + writer.writer.string() +
                           " and its polkit action are not installed");
  return {os_release_name() + " (" + kernel_release() + ")", rights, std::nullopt, block_devices()};
}

}  // namespace varnok
