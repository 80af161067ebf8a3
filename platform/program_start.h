#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varnok {

// Restricts where the system loads libraries from: on Windows from System32 only, so that a DLL
// of a system name lying beside the program (in a Downloads folder, say) or in the current folder
// is never loaded into it, elevated or not. The first call in main, before anything that may load
// a library (delay-loaded imports included).
void restrict_library_search();

// The arguments the program was started with, without its own name, as UTF-8. Windows hands argv
// over in the ANSI code page, which cannot hold every name, so there they come from the wide
// command line instead.
std::vector<std::string> program_arguments(int argc, char** argv);

struct TextStreams {
  std::ostream& out;
  std::ostream& err;
};

// Standard output and error for UTF-8 text. A Windows console shows bytes in its own code page,
// so text for one is handed over as UTF-16 and shows as written whatever that code page is; a
// redirected stream, and every stream elsewhere, gets the UTF-8 bytes unchanged. The streams
// live as long as the process.
TextStreams utf8_text_streams();

}  // namespace varnok
