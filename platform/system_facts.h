#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnok {

// What a bug report needs to know about the machine the program runs on.
struct SystemFacts {
  std::string os;         // name and version of the operating system
  std::string elevation;  // whether the program runs with administrator rights, and as whom
  // The web view runtime the window program would use; none where the window has no runtime
  // of its own to find.
  std::optional<std::string> web_view_runtime;
  // Every whole disk the system has, by the name it gives it ("sdb", "PhysicalDrive1").
  std::vector<std::string> disks;
};

SystemFacts read_system_facts();

}  // namespace varnok
