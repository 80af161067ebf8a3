#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::app {

// The window program's own usage; the Linux one prints it, the Windows one (which has no
// console) shows it in a message box.
inline constexpr std::string_view kWindowUsage =
    "usage: varnok-flasher [--reset]\n"
    "       varnok-flasher --help | -h | --version\n"
    "\n"
    "Opens the Varnok Flasher window, which prepares an SD card for a Varnok device.\n"
    "\n"
    "  --reset      forget the choices the window remembers\n"
    "  -h, --help   show this usage and exit\n"
    "  --version    show the program's name and version and exit\n";

// What the command line asks of the window program before any window opens.
enum class WindowRequest { OpenWindow, ShowUsage, ShowVersion };

inline WindowRequest window_request(const std::vector<std::string>& arguments) {
  const auto asks_for = [&arguments](std::initializer_list<std::string_view> options) {
    return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
      return std::find(options.begin(), options.end(), argument) != options.end();
    });
  };
  if (asks_for({"--help", "-h"}))
    return WindowRequest::ShowUsage;
  if (asks_for({"--version"}))
    return WindowRequest::ShowVersion;
  return WindowRequest::OpenWindow;
}

}  // namespace varnok::app
