#include "platform/program_start.h"

#include <iostream>

namespace varnok {

// The dynamic loader takes what the executable names from the system's paths, never from the
// program's folder: nothing to restrict.
void restrict_library_search() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

TextStreams utf8_text_streams() {
  return {std::cout, std::cerr};
}

}  // namespace varnok
