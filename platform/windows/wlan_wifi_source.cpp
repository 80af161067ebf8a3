/*
 * Builds one Wi-Fi scan from the WLAN service: opens a client handle, enumerates the wireless
 * adapters, then copies the SSIDs and signal qualities of each adapter's list into the result. The
 * handle and the lists belong to small owners, so every return path gives them back. A failed open
 * or enumeration fails the whole scan, except that a missing API or a stopped service gives an
 * empty one; a failing adapter is only skipped.
 */
#include "platform/windows/wlan_wifi_source.h"

#include <algorithm>
#include <span>
#include <string>

#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

constexpr DWORD kClientVersion = 2;

// A list the API allocated, handed back to it on every path.
template <typename T>
class WlanMemory {
 public:
  explicit WlanMemory(WlanApi& api) : api_(api) {}
  ~WlanMemory() {
    if (memory_ != nullptr)
      api_.free_memory(memory_);
  }
  WlanMemory(const WlanMemory&) = delete;
  WlanMemory& operator=(const WlanMemory&) = delete;

  // For one API call per object: a second list written through this pointer would replace the
  // first, which would then never be freed.
  T** out() { return &memory_; }
  const T* get() const { return memory_; }

 private:
  WlanApi& api_;
  T* memory_ = nullptr;
};

// Takes a handle that is already open. Build it only after a successful open, because the
// destructor closes without a test.
class WlanClient {
 public:
  WlanClient(WlanApi& api, HANDLE handle) : api_(api), handle_(handle) {}
  ~WlanClient() { api_.close_handle(handle_); }
  WlanClient(const WlanClient&) = delete;
  WlanClient& operator=(const WlanClient&) = delete;

  HANDLE get() const { return handle_; }

 private:
  WlanApi& api_;
  HANDLE handle_;
};

// The unchecked dereference rests on windows_error making an Io error of every code.
AppError wlan_failure(const char* call, DWORD code) {
  return wifi_api_failure(call, *windows_error(code).io_error());
}

// Copies each SSID by its length, since it has no terminator and may hold zero bytes. The copies
// stay valid after the list is freed.
AdapterNetworks read_entries(const WLAN_AVAILABLE_NETWORK_LIST& list) {
  AdapterNetworks networks;
  const std::span entries(list.Network, list.dwNumberOfItems);
  networks.reserve(entries.size());
  for (const WLAN_AVAILABLE_NETWORK& entry : entries) {
    const DOT11_SSID& ssid = entry.dot11Ssid;
    // The length field can claim more than the 32 bytes the structure holds.
    const std::size_t length = std::min<std::size_t>(ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
    networks.push_back(
        {std::string(reinterpret_cast<const char*>(ssid.ucSSID), length), entry.wlanSignalQuality});
  }
  return networks;
}

}  // namespace

const char* const kWifiScanUnavailable = "Wi-Fi scanning is not available on this PC";
const char* const kWifiScanNeedsLocation =
    "Windows shows the Wi-Fi networks nearby only to apps allowed to use your location. Turn on "
    "location services and let desktop apps access your location, or enter the network as a "
    "Custom SSID.";
const char* const kLocationSettingsLink = "ms-settings:privacy-location";

Result<AdapterScan> WlanWifiSource::read_adapter_networks() {
  if (!api_)
    return AdapterScan{{}, WifiScanNotice{kWifiScanUnavailable, std::nullopt}};
  DWORD negotiated_version = 0;
  HANDLE handle = nullptr;
  const DWORD opened = api_->open_handle(kClientVersion, &negotiated_version, &handle);
  if (opened == ERROR_SERVICE_NOT_ACTIVE)
    return AdapterScan{};  // no WLAN service: nothing to list
  if (opened != ERROR_SUCCESS)
    return fail(wlan_failure("WlanOpenHandle", opened));
  // Declared before the lists and so destroyed after them: they are freed while the client is
  // still open.
  const WlanClient client(*api_, handle);

  WlanMemory<WLAN_INTERFACE_INFO_LIST> interfaces(*api_);
  const DWORD enumerated = api_->enum_interfaces(client.get(), interfaces.out());
  if (enumerated != ERROR_SUCCESS)
    return fail(wlan_failure("WlanEnumInterfaces", enumerated));
  if (interfaces.get() == nullptr)
    return AdapterScan{};

  AdapterScan scan;
  for (const WLAN_INTERFACE_INFO& adapter :
       std::span(interfaces.get()->InterfaceInfo, interfaces.get()->dwNumberOfItems)) {
    // Lives for one round of the loop, so the list is freed before the next adapter is asked, on
    // the skipping path too.
    WlanMemory<WLAN_AVAILABLE_NETWORK_LIST> networks(*api_);
    const DWORD listed =
        api_->get_available_network_list(client.get(), adapter.InterfaceGuid, 0, networks.out());
    // The location privacy setting keeps the list from this program: the person can change that.
    if (listed == ERROR_ACCESS_DENIED)
      scan.notice = WifiScanNotice{kWifiScanNeedsLocation, kLocationSettingsLink};
    // One adapter that cannot answer (switched off, being reset) must not hide the others.
    if (listed != ERROR_SUCCESS || networks.get() == nullptr)
      continue;
    scan.adapters.push_back(read_entries(*networks.get()));
  }
  // A refusal still counts as success: the scan can carry the notice with no lists, or beside the
  // lists of adapters that did answer.
  return scan;
}

}  // namespace varnok
