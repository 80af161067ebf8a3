#pragma once

#include "core/app/app_error.h"
#include "core/app/records.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// The body of `list_wifi_networks`: the networks the adapters last saw, merged and sorted, with
// the source's notice of why some are missing. The connected network is not reported.
Result<WifiScanResult> scan_wifi_networks(WifiSource& source);

}  // namespace varnok
