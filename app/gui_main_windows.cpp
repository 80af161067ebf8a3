/*
 * Answers a help or version request with a message box and exit code 0, or else runs the WebView2
 * host and returns its exit code.
 */
#include <string>
#include <string_view>
#include <vector>

#include "app/command_wiring.h"
#include "app/window_arguments.h"
#include "host/webview2/startup_messages.h"
#include "host/webview2/webview2_host.h"
#include "platform/program_start.h"

// A GUI-subsystem program: no console window opens, so the answers to --help and --version are
// shown in a message box.
int main(int argc, char** argv) {
  varnok::restrict_library_search();
  const std::vector<std::string> arguments = varnok::program_arguments(argc, argv);
  // Help wins over version, so `--version -h` shows the usage; `--reset` alone opens the window.
  switch (varnok::app::window_request(arguments)) {
    case varnok::app::WindowRequest::ShowUsage:
      varnok::host::show_information(std::string(varnok::app::kWindowUsage));
      return 0;
    case varnok::app::WindowRequest::ShowVersion:
      varnok::host::show_information(std::string("varnok-flasher ") + VARNOK_APP_VERSION);
      return 0;
    case varnok::app::WindowRequest::OpenWindow:
      break;
  }
  // The bodies keep references to `shared`, so it must outlive them.
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_webview2_host({make_bodies, arguments});
}
