#pragma once

#include <vector>

#include "core/app/records.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// One entry per network name over all adapters, strongest reading first. Hidden networks, names
// that are empty after trimming and the placeholder names some drivers report instead of a real
// name are left out. `bssid` and `bandGhz` stay null: one name may stand for many access points.
std::vector<WifiNetwork> merge_scanned_networks(const std::vector<AdapterNetworks>& adapters);

}  // namespace varnok
