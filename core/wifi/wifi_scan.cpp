/*
 * Reads the adapters' lists from the source and merges them into one result; a failed read is
 * passed on.
 */
#include "core/wifi/wifi_scan.h"

#include "core/wifi/network_merge.h"

namespace varnok {

Result<WifiScanResult> scan_wifi_networks(WifiSource& source) {
  Result<std::vector<AdapterNetworks>> adapters = source.read_adapter_networks();
  if (!adapters)
    return fail(std::move(adapters.error()));
  return WifiScanResult{merge_scanned_networks(*adapters), std::nullopt};
}

}  // namespace varnok
