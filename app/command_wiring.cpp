#include "app/command_wiring.h"

#include "core/wifi/wifi_scan.h"

namespace varnok {

std::function<Result<WifiScanResult>()> make_wifi_body(std::shared_ptr<WifiSource> source) {
  return [source = std::move(source)] { return scan_wifi_networks(*source); };
}

CommandBodies make_command_bodies(SharedState& /*shared*/, const AppOptions& /*options*/) {
  CommandBodies bodies;
  // TODO(lead): with the process runner in place, on Linux:
  //   bodies.list_wifi_networks = make_wifi_body(std::make_shared<NmcliWifiSource>(runner));
  // and on Windows make_wifi_body(std::make_shared<WlanWifiSource>()).
  return bodies;
}

}  // namespace varnok
