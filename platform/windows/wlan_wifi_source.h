#pragma once

#include <memory>

#include "core/wifi/wifi_source.h"
#include "platform/windows/wlan_api.h"

namespace varnok {

// The notice of a scan on a system without the WLAN API.
extern const char* const kWifiScanUnavailable;
// The notice of a scan the system answered with a refusal: since Windows 11 24H2 the lists are
// kept from programs that may not use the location, and its settings page lifts that.
extern const char* const kWifiScanNeedsLocation;
extern const char* const kLocationSettingsLink;

// Reads the available-network lists the WLAN service keeps for each wireless adapter. Every call
// opens and closes its own client handle, so concurrent calls share nothing. Without an API (a
// system without wlanapi.dll) every scan answers no lists and says why.
class WlanWifiSource final : public WifiSource {
 public:
  explicit WlanWifiSource(std::shared_ptr<WlanApi> api = system_wlan_api())
      : api_(std::move(api)) {}
  Result<AdapterScan> read_adapter_networks() override;

 private:
  std::shared_ptr<WlanApi> api_;
};

}  // namespace varnok
