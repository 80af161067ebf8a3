#pragma once

#include <string_view>
#include <vector>

#include "core/storage/command_runner.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// Reads the access points NetworkManager last saw through `nmcli`, without asking for a rescan.
// A machine without nmcli, without a running NetworkManager or without a Wi-Fi device has no
// networks to offer, which is not an error.
class NmcliWifiSource final : public WifiSource {
 public:
  explicit NmcliWifiSource(CommandRunner& runner) : runner_(runner) {}
  Result<AdapterScan> read_adapter_networks() override;

 private:
  CommandRunner& runner_;
};

// The program and arguments of the listing the source runs.
CommandSpec nmcli_wifi_list_command();

// Parses the listing's output: one line per access point with the SSID in hex, the signal
// strength (0..100) and the device name; one list per device, in order of first appearance.
Result<std::vector<AdapterNetworks>> parse_nmcli_wifi_list(std::string_view output);

}  // namespace varnok
