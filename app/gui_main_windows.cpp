#include "app/command_wiring.h"
#include "host/webview2/webview2_host.h"

// A GUI-subsystem program: no console window opens.
int main() {
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_webview2_host({make_bodies});
}
