#include "platform/windows/wlan_wifi_source.h"

// clang-format off
#include <windows.h>
#include <wlanapi.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "core/app/utf8.h"

namespace varnok {
namespace {

constexpr DWORD kClientVersion = 2;

struct WlanMemoryFree {
  void operator()(void* memory) const noexcept { WlanFreeMemory(memory); }
};
template <typename T>
using WlanMemory = std::unique_ptr<T, WlanMemoryFree>;

struct LocalMemoryFree {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};

class WlanClient {
 public:
  explicit WlanClient(HANDLE handle) : handle_(handle) {}
  ~WlanClient() { WlanCloseHandle(handle_, nullptr); }
  WlanClient(const WlanClient&) = delete;
  WlanClient& operator=(const WlanClient&) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr)
    return "unknown error";
  const std::unique_ptr<wchar_t, LocalMemoryFree> owned(buffer);
  return std::string(trim_whitespace(wide_to_utf8_lossy(std::wstring_view(buffer, length))));
}

AppError wlan_failure(const char* call, DWORD code) {
  return wifi_api_failure(call, system_text(code), code);
}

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

Result<std::vector<AdapterNetworks>> WlanWifiSource::read_adapter_networks() {
  DWORD negotiated_version = 0;
  HANDLE handle = nullptr;
  const DWORD opened = WlanOpenHandle(kClientVersion, nullptr, &negotiated_version, &handle);
  if (opened == ERROR_SERVICE_NOT_ACTIVE)
    return std::vector<AdapterNetworks>{};  // no WLAN service: nothing to list
  if (opened != ERROR_SUCCESS)
    return fail(wlan_failure("WlanOpenHandle", opened));
  const WlanClient client(handle);

  WLAN_INTERFACE_INFO_LIST* raw_interfaces = nullptr;
  const DWORD enumerated = WlanEnumInterfaces(client.get(), nullptr, &raw_interfaces);
  const WlanMemory<WLAN_INTERFACE_INFO_LIST> interfaces(raw_interfaces);
  if (enumerated != ERROR_SUCCESS)
    return fail(wlan_failure("WlanEnumInterfaces", enumerated));
  if (!interfaces)
    return std::vector<AdapterNetworks>{};

  std::vector<AdapterNetworks> adapters;
  for (const WLAN_INTERFACE_INFO& adapter :
       std::span(interfaces->InterfaceInfo, interfaces->dwNumberOfItems)) {
    WLAN_AVAILABLE_NETWORK_LIST* raw_networks = nullptr;
    const DWORD listed = WlanGetAvailableNetworkList(client.get(), &adapter.InterfaceGuid, 0,
                                                     nullptr, &raw_networks);
    const WlanMemory<WLAN_AVAILABLE_NETWORK_LIST> networks(raw_networks);
    // One adapter that cannot answer (switched off, being reset) must not hide the others.
    if (listed != ERROR_SUCCESS || !networks)
      continue;
    adapters.push_back(read_entries(*networks));
  }
  return adapters;
}

}  // namespace varnok
