/*
 * Answers the help and version options on standard output, or else hands over to the GTK host,
 * whose commands come from `make_command_bodies` with default options.
 */
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_wiring.h"
#include "app/window_arguments.h"
#include "host/gtk/gtk_host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Answered before the window system is opened, so that they work without a display.
  switch (varnok::app::window_request(arguments)) {
    case varnok::app::WindowRequest::ShowUsage:
      std::cout << varnok::app::kWindowUsage;
      return 0;
    case varnok::app::WindowRequest::ShowVersion:
      std::cout << "varnok-flasher " << VARNOK_APP_VERSION << "\n";
      return 0;
    case varnok::app::WindowRequest::OpenWindow:
      break;
  }
  // The host supplies the `SharedState`. The bodies keep a reference to it, so it has to outlive
  // them.
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_gtk_host(argc, argv, {make_bodies, nullptr});
}
