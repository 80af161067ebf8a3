#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/records.h"

namespace varnok {

// One entry of an adapter's list of visible networks, as the adapter reports it.
struct ScannedNetwork {
  std::string ssid_bytes;            // the SSID exactly as broadcast; not necessarily UTF-8
  std::uint32_t signal_quality = 0;  // 0..100; larger readings are treated as 100
};

using AdapterNetworks = std::vector<ScannedNetwork>;

// What the adapters answered: one list per adapter, and why some are empty where the system
// keeps networks from this program or cannot scan at all.
struct AdapterScan {
  std::vector<AdapterNetworks> adapters;
  std::optional<WifiScanNotice> notice;
};

// The platform's view of the wireless adapters. Implementations read the lists the system already
// keeps and never ask for a new scan, so a call is cheap enough for the page to repeat.
class WifiSource {
 public:
  virtual ~WifiSource() = default;
  // One list per wireless adapter, in the system's adapter order. A machine without a running
  // wireless service or without an adapter answers no list, not an error; one that keeps the
  // lists from this program, or cannot scan, says why in the notice.
  virtual Result<AdapterScan> read_adapter_networks() = 0;
};

// The failure of a wireless system call: the call's name as the program label; the detail is the
// system's error as an Io error shows it (its text, then " (os error N)"), then " (code N)".
AppError wifi_api_failure(std::string call, const IoError& system_error);

}  // namespace varnok
