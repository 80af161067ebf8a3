#pragma once

#include <memory>

#include "core/wifi/wifi_source.h"
#include "platform/windows/wlan_api.h"

namespace varnok {

// Reads the available-network lists the WLAN service keeps for each wireless adapter. Every call
// opens and closes its own client handle, so concurrent calls share nothing.
class WlanWifiSource final : public WifiSource {
 public:
  explicit WlanWifiSource(std::shared_ptr<WlanApi> api = system_wlan_api())
      : api_(std::move(api)) {}
  Result<std::vector<AdapterNetworks>> read_adapter_networks() override;

 private:
  std::shared_ptr<WlanApi> api_;
};

}  // namespace varnok
