/*
 * Maps each standard stream to its descriptor and asks isatty; a value outside the enum counts as
 * no terminal.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace varnok {

bool is_terminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return ::isatty(STDIN_FILENO) == 1;
    case StandardStream::Output:
      return ::isatty(STDOUT_FILENO) == 1;
    case StandardStream::Error:
      return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

}  // namespace varnok
