#include "platform/platform_services.h"

#include "platform/windows/windows_command_runner.h"
#include "platform/windows/windows_storage_factory.h"
#include "platform/windows/wlan_wifi_source.h"

namespace varnok {

PlatformServices make_platform_services() {
  PlatformServices services;
  services.runner = std::make_shared<WindowsCommandRunner>();
  services.storage = make_windows_storage_backend();
  services.wifi = std::make_shared<WlanWifiSource>();
  services.devices = make_system_device_opener();
  return services;
}

}  // namespace varnok
