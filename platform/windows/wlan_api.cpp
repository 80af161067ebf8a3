#include "platform/windows/wlan_api.h"

#include "platform/windows/system_library.h"

namespace varnok {
namespace {

// Loaded by name rather than imported: an import of a DLL the system lacks ends the program at
// its first call, and one that is not a KnownDLL would be looked for beside the program first.
class SystemWlanApi final : public WlanApi {
 public:
  SystemWlanApi()
      : open_(library_.find<decltype(&WlanOpenHandle)>("WlanOpenHandle")),
        enum_(library_.find<decltype(&WlanEnumInterfaces)>("WlanEnumInterfaces")),
        list_(library_.find<decltype(&WlanGetAvailableNetworkList)>("WlanGetAvailableNetworkList")),
        free_(library_.find<decltype(&WlanFreeMemory)>("WlanFreeMemory")),
        close_(library_.find<decltype(&WlanCloseHandle)>("WlanCloseHandle")) {}

  bool complete() const { return open_ && enum_ && list_ && free_ && close_; }

  DWORD open_handle(DWORD client_version, DWORD* negotiated_version, HANDLE* client) override {
    return open_(client_version, nullptr, negotiated_version, client);
  }
  DWORD enum_interfaces(HANDLE client, WLAN_INTERFACE_INFO_LIST** interfaces) override {
    return enum_(client, nullptr, interfaces);
  }
  DWORD get_available_network_list(HANDLE client, const GUID& adapter, DWORD flags,
                                   WLAN_AVAILABLE_NETWORK_LIST** networks) override {
    return list_(client, &adapter, flags, nullptr, networks);
  }
  void free_memory(void* memory) override { free_(memory); }
  void close_handle(HANDLE client) override { close_(client, nullptr); }

 private:
  windows::SystemLibrary library_{L"wlanapi.dll"};
  decltype(&WlanOpenHandle) open_;
  decltype(&WlanEnumInterfaces) enum_;
  decltype(&WlanGetAvailableNetworkList) list_;
  decltype(&WlanFreeMemory) free_;
  decltype(&WlanCloseHandle) close_;
};

}  // namespace

std::shared_ptr<WlanApi> system_wlan_api() {
  auto api = std::make_shared<SystemWlanApi>();
  if (!api->complete())
    return nullptr;
  return api;
}

}  // namespace varnok
