#include "platform/platform_services.h"

#include "platform/linux/nmcli_wifi_source.h"
#include "platform/linux/posix_command_runner.h"

namespace varnok {

PlatformServices make_platform_services() {
  PlatformServices services;
  auto runner = std::make_shared<PosixCommandRunner>();
  services.runner = runner;
  services.wifi = std::make_shared<NmcliWifiSource>(*runner);
  services.devices = make_system_device_opener();
  return services;
}

}  // namespace varnok
