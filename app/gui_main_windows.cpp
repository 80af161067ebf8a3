#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_wiring.h"
#include "host/webview2/startup_messages.h"
#include "host/webview2/webview2_host.h"

namespace {

constexpr std::string_view kUsage =
    "usage: varnok-flasher [--reset]\n"
    "       varnok-flasher --help | -h | --version\n"
    "\n"
    "Opens the Varnok Flasher window, which prepares an SD card for a Varnok device.\n"
    "\n"
    "  --reset      forget the choices the window remembers\n"
    "  -h, --help   show this usage\n"
    "  --version    show the program's name and version\n";

bool asks_for(const std::vector<std::string>& arguments,
              std::initializer_list<std::string_view> options) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
  });
}

}  // namespace

// A GUI-subsystem program: no console window opens, so the answers to --help and --version are
// shown in a message box.
int main(int argc, char** argv) {
  varnok::host::load_system_dlls_from_system32_only();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (asks_for(arguments, {"--help", "-h"})) {
    varnok::host::show_information(std::string(kUsage));
    return 0;
  }
  if (asks_for(arguments, {"--version"})) {
    varnok::host::show_information(std::string("varnok-flasher ") + VARNOK_APP_VERSION);
    return 0;
  }
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_webview2_host({make_bodies});
}
