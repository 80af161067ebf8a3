#include "app/command_wiring.h"

#include "core/storage/storage_bodies.h"
#include "core/wifi/wifi_scan.h"
#include "platform/platform_services.h"

namespace varnok {

std::function<Result<WifiScanResult>()> make_wifi_body(std::shared_ptr<WifiSource> source) {
  return [source = std::move(source)] { return scan_wifi_networks(*source); };
}

CommandBodies make_command_bodies(SharedState& /*shared*/, const AppOptions& /*options*/) {
  // Sources hold references into each other (the Wi-Fi source uses the runner), so every body
  // keeps the whole set alive.
  auto platform = std::make_shared<PlatformServices>(make_platform_services());
  CommandBodies bodies;
  if (platform->wifi) {
    bodies.list_wifi_networks = [platform] { return scan_wifi_networks(*platform->wifi); };
  }
  if (platform->storage)
    make_storage_bodies(platform->storage, bodies);
  return bodies;
}

}  // namespace varnok
