/*
 * Reads the source once and merges its per-adapter lists, passing a failed read's error on.
 */
#include "core/wifi/wifi_scan.h"

#include "core/wifi/network_merge.h"

namespace varnok {

Result<WifiScanResult> scan_wifi_networks(WifiSource& source) {
  Result<AdapterScan> scan = source.read_adapter_networks();
  if (!scan)
    return fail(std::move(scan.error()));
  // Without adapters this is an empty list, not an error.
  return WifiScanResult{merge_scanned_networks(scan->adapters), std::nullopt,
                        std::move(scan->notice)};
}

}  // namespace varnok
