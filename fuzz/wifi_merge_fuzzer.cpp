/*
 * Spreads made-up networks over up to three adapters, merges them and checks the promises of the
 * merged list: usable unique names, signals within range and descending order.
 */
#include <set>

#include "core/app/utf8.h"
#include "core/wifi/network_merge.h"
#include "fuzz_support.h"

// Raw SSID bytes and readings from several adapters, merged into the page's list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  FuzzedDataProvider input(data, size);
  std::vector<varnok::AdapterNetworks> adapters(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  // With no adapters the loop must not start, since `adapters.size() - 1` would wrap around.
  while (!adapters.empty() && input.remaining_bytes() > 0) {
    varnok::AdapterNetworks& adapter =
        adapters[input.ConsumeIntegralInRange<std::size_t>(0, adapters.size() - 1)];
    // The whole 32-bit range is used, so readings above 100 are merged as well.
    const auto quality = input.ConsumeIntegral<std::uint32_t>();
    adapter.push_back({input.ConsumeRandomLengthString(40), quality});
  }

  const std::vector<varnok::WifiNetwork> networks = varnok::merge_scanned_networks(adapters);
  std::set<std::string> names;
  for (const varnok::WifiNetwork& network : networks) {
    require(!network.ssid.empty(), "a listed network has a name");
    require(varnok::to_valid_utf8(network.ssid) == network.ssid, "a listed name is valid UTF-8");
    require(names.insert(network.ssid).second, "each name is listed once");
    // This also proves that a signal is present, which the order check below needs before it
    // dereferences neighbours. Equal signals are allowed there.
    require(network.signal_dbm && *network.signal_dbm >= -100 && *network.signal_dbm <= -50,
            "the signal lies in -100..-50 dBm");
  }
  for (std::size_t i = 1; i < networks.size(); ++i)
    require(*networks[i - 1].signal_dbm >= *networks[i].signal_dbm, "strongest first");
  return 0;
}
