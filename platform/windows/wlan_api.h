#pragma once

// clang-format off
#include <windows.h>
#include <wlanapi.h>
// clang-format on

#include <memory>

namespace varnok {

// The WLAN API calls the Wi-Fi source makes. Tests answer them with scripted lists, since no
// machine that runs the test suite can be relied on to have a WLAN service or adapters.
class WlanApi {
 public:
  virtual ~WlanApi() = default;
  virtual DWORD open_handle(DWORD client_version, DWORD* negotiated_version, HANDLE* client) = 0;
  virtual DWORD enum_interfaces(HANDLE client, WLAN_INTERFACE_INFO_LIST** interfaces) = 0;
  virtual DWORD get_available_network_list(HANDLE client, const GUID& adapter, DWORD flags,
                                           WLAN_AVAILABLE_NETWORK_LIST** networks) = 0;
  virtual void free_memory(void* memory) = 0;
  virtual void close_handle(HANDLE client) = 0;
};

// The system's wlanapi.dll, loaded from System32 and kept for the life of the process; null
// where the system has none, or one without these calls (Windows Server without its wireless
// feature).
std::shared_ptr<WlanApi> system_wlan_api();

}  // namespace varnok
