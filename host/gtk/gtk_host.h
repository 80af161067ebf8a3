#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"

namespace varnok::host {

struct HostSetup {
  // The command bodies of this build; called once, on the start-up thread.
  std::function<CommandBodies(SharedState&)> make_bodies;
  // Test builds only: hands the web context and web view to an automation client. When set,
  // the web view is created for automation.
  std::function<void(WebKitWebContext*, WebKitWebView*)> attach_automation;
};

// Starts the program: builds the context on a thread with an 8 MiB stack, opens the window with
// the page and runs until the window closes. Returns the process's exit code; stops the process
// with a fatal message when it cannot start.
int run_gtk_host(int argc, char** argv, HostSetup setup);

}  // namespace varnok::host
