/*
 * Tells whether a standard stream is attached to a character device such as a console, by asking
 * the C runtime about its descriptor.
 */
#include "platform/terminal.h"

#include <io.h>

#include <cstdio>

namespace varnok {

bool is_terminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return _isatty(_fileno(stdin)) != 0;
    case StandardStream::Output:
      return _isatty(_fileno(stdout)) != 0;
    case StandardStream::Error:
      return _isatty(_fileno(stderr)) != 0;
  }
  return false;
}

}  // namespace varnok
