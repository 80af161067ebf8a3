#pragma once

#include "core/wifi/wifi_source.h"

namespace varnok {

// Reads the available-network lists the WLAN service keeps for each wireless adapter. Every call
// opens and closes its own client handle, so concurrent calls share nothing.
class WlanWifiSource final : public WifiSource {
 public:
  Result<std::vector<AdapterNetworks>> read_adapter_networks() override;
};

}  // namespace varnok
