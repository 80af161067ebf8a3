#pragma once

#include <string>

namespace varnok::host {

// Opens an address through the desktop's own shell (Explorer), so that a copy elevated as an
// administrator, or as another account, opens it in the signed-in user's browser with their
// profile rather than in a browser running elevated. False when the shell cannot be reached.
// Main thread (a single-threaded COM apartment) only.
bool open_through_desktop_shell(const std::wstring& address);

}  // namespace varnok::host
