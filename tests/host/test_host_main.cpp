#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/command_wiring.h"
#include "automation.h"
#include "host/gtk/gtk_host.h"
#include "scripted_flash.h"

// The window program with two test-only additions: it accepts WebKitWebDriver, which starts it
// with the address of its inspector server in WEBKIT_INSPECTOR_SERVER (older drivers also pass
// "--automation"), and VARNOK_TEST_SCRIPTED_FLASH=1 swaps start_flash for a scripted one that
// sends events.
int main(int argc, char** argv) {
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr ||
                          std::any_of(argv + 1, argv + argc, [](const char* arg) {
                            return std::string(arg) == "--automation";
                          });
  varnok::host::HostSetup setup;
  setup.make_bodies = [](varnok::SharedState& shared) {
    varnok::CommandBodies bodies = varnok::make_command_bodies(shared, varnok::AppOptions{});
    const char* scripted = std::getenv("VARNOK_TEST_SCRIPTED_FLASH");
    if (scripted != nullptr && std::string(scripted) == "1")
      bodies.start_flash = varnok::testing::scripted_flash(shared);
    return bodies;
  };
  if (automation)
    setup.attach_automation = varnok::testing::allow_automation;
  return varnok::host::run_gtk_host(argc, argv, setup);
}
