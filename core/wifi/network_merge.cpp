#include "core/wifi/network_merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/app/utf8.h"
#include "core/wifi/lower_case.h"

namespace varnok {
namespace {

constexpr std::size_t kMaxSsidBytes = 32;
constexpr std::uint32_t kMaxQuality = 100;
constexpr std::array<std::string_view, 3> kPlaceholderNames = {"<unknown>", "<redacted>",
                                                               "redacted"};

// The name as the user should see it, or nothing when the entry is not worth listing.
std::optional<std::string> listed_name(std::string_view ssid_bytes) {
  if (ssid_bytes.empty())
    return std::nullopt;
  const std::string decoded = to_valid_utf8(ssid_bytes.substr(0, kMaxSsidBytes));
  std::string name(trim_whitespace(decoded));
  if (name.empty())
    return std::nullopt;
  const std::string lowered = to_lower_case(name);
  if (std::find(kPlaceholderNames.begin(), kPlaceholderNames.end(), lowered) !=
      kPlaceholderNames.end()) {
    return std::nullopt;
  }
  return name;
}

// Quality 0..100 maps linearly onto -100..-50 dBm, the range the quality figure is derived from.
std::int32_t signal_dbm(std::uint32_t quality) {
  return static_cast<std::int32_t>(std::min(quality, kMaxQuality) / 2) - 100;
}

// Strongest first; among equal readings by name regardless of case, so that names differing only
// in case stand next to each other. The sort is stable: fully equal entries keep merge order.
void sort_strongest_first(std::vector<WifiNetwork>& networks) {
  std::vector<std::pair<std::string, WifiNetwork>> keyed;
  keyed.reserve(networks.size());
  for (WifiNetwork& network : networks)
    keyed.emplace_back(to_lower_case(network.ssid), std::move(network));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const std::optional<std::int32_t>& left = a.second.signal_dbm;
    const std::optional<std::int32_t>& right = b.second.signal_dbm;
    if (left.has_value() != right.has_value())
      return left.has_value();
    if (left != right)
      return *left > *right;
    return a.first < b.first;  // std::string compares its bytes as unsigned char
  });
  networks.clear();
  for (auto& [key, network] : keyed)
    networks.push_back(std::move(network));
}

}  // namespace

std::vector<WifiNetwork> merge_scanned_networks(const std::vector<AdapterNetworks>& adapters) {
  std::vector<WifiNetwork> networks;
  std::unordered_map<std::string, std::size_t> index_by_name;
  for (const AdapterNetworks& adapter : adapters) {
    for (const ScannedNetwork& scanned : adapter) {
      std::optional<std::string> name = listed_name(scanned.ssid_bytes);
      if (!name)
        continue;
      const std::int32_t dbm = signal_dbm(scanned.signal_quality);
      const auto [found, inserted] = index_by_name.try_emplace(*name, networks.size());
      if (inserted) {
        networks.push_back({std::move(*name), dbm, std::nullopt, std::nullopt});
        continue;
      }
      std::optional<std::int32_t>& kept = networks[found->second].signal_dbm;
      if (!kept || *kept < dbm)
        kept = dbm;
    }
  }
  sort_strongest_first(networks);
  return networks;
}

}  // namespace varnok
