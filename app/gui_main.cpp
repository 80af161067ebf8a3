#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_wiring.h"
#include "host/gtk/gtk_host.h"
#include "platform/linux/linux_relaunch.h"

namespace {

constexpr std::string_view kUsage =
    "usage: varnok-flasher [--reset]\n"
    "       varnok-flasher --help | -h | --version\n"
    "\n"
    "Opens the Varnok Flasher window, which prepares an SD card for a Varnok device.\n"
    "\n"
    "  --reset      forget the choices the window remembers\n"
    "  -h, --help   print this usage and exit\n"
    "  --version    print the program's name and version and exit\n";

bool asks_for(const std::vector<std::string>& arguments,
              std::initializer_list<std::string_view> options) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Answered before the window system is opened, so that they work without a display.
  if (asks_for(arguments, {"--help", "-h"})) {
    std::cout << kUsage;
    return 0;
  }
  if (asks_for(arguments, {"--version"})) {
    std::cout << "varnok-flasher " << VARNOK_APP_VERSION << "\n";
    return 0;
  }
  varnok::adopt_relaunch_display(arguments);

  std::vector<char*> host_argv = {argv[0]};
  for (std::string& argument : arguments)
    host_argv.push_back(argument.data());
  host_argv.push_back(nullptr);
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_gtk_host(static_cast<int>(host_argv.size() - 1), host_argv.data(),
                                    {make_bodies, nullptr});
}
