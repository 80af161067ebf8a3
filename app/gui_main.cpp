#include "app/command_wiring.h"
#include "host/gtk/gtk_host.h"

int main(int argc, char** argv) {
  return varnok::host::run_gtk_host(argc, argv, {varnok::make_command_bodies, nullptr});
}
