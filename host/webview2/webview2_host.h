#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"

namespace varnok::host {

struct HostSetup {
  // The command bodies of this build; called once, on the start-up thread.
  std::function<CommandBodies(SharedState&)> make_bodies;
  // The program's arguments without its own name, as UTF-8.
  std::vector<std::string> arguments;
};

// Starts the program: shows why and returns 1 when WebView2 cannot run, else builds the context
// on a thread with an 8 MiB stack, opens the window with the page and runs until the window
// closes. Returns the process's exit code.
int run_webview2_host(HostSetup setup);

}  // namespace varnok::host
