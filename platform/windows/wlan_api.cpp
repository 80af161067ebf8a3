/*
 * Forwards each WlanApi call to the matching system function, passing null for the reserved
 * parameters and returning the Windows error code unchanged.
 */
#include "platform/windows/wlan_api.h"

namespace varnok {
namespace {

class SystemWlanApi final : public WlanApi {
 public:
  DWORD open_handle(DWORD client_version, DWORD* negotiated_version, HANDLE* client) override {
    return WlanOpenHandle(client_version, nullptr, negotiated_version, client);
  }
  DWORD enum_interfaces(HANDLE client, WLAN_INTERFACE_INFO_LIST** interfaces) override {
    return WlanEnumInterfaces(client, nullptr, interfaces);
  }
  // On success the list is memory allocated by the WLAN API, which the caller gives back through
  // free_memory; the same holds for enum_interfaces.
  DWORD get_available_network_list(HANDLE client, const GUID& adapter, DWORD flags,
                                   WLAN_AVAILABLE_NETWORK_LIST** networks) override {
    return WlanGetAvailableNetworkList(client, &adapter, flags, nullptr, networks);
  }
  void free_memory(void* memory) override { WlanFreeMemory(memory); }
  void close_handle(HANDLE client) override { WlanCloseHandle(client, nullptr); }
};

}  // namespace

std::shared_ptr<WlanApi> system_wlan_api() {
  return std::make_shared<SystemWlanApi>();
}

}  // namespace varnok
