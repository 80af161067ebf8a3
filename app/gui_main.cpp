#include "app/command_wiring.h"
#include "host/gtk/gtk_host.h"

int main(int argc, char** argv) {
  const auto make_bodies = [](varnok::SharedState& shared) {
    return varnok::make_command_bodies(shared, varnok::AppOptions{});
  };
  return varnok::host::run_gtk_host(argc, argv, {make_bodies, nullptr});
}
