#include "platform/platform_services.h"

#include "platform/downloads_folder.h"
#include "platform/file_sync.h"
#include "platform/linux/linux_storage_backend.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/nmcli_wifi_source.h"
#include "platform/linux/posix_command_runner.h"
#include "platform/linux/user_space_fat.h"
#include "platform/process_identity.h"

namespace varnok {

PlatformServices make_platform_services(const PlatformOptions& options) {
  PlatformServices services;
  auto runner = std::make_shared<PosixCommandRunner>();
  services.runner = runner;
  // A kernel without a FAT driver still gets its wifi.txt, written by mtools.
  auto user_space_fat = std::make_shared<UserSpaceFatVolumes>();
  services.storage = make_linux_storage_backend(user_space_fat, options.list_all_disks);
  services.wifi = std::make_shared<NmcliWifiSource>(*runner);
  services.devices = std::make_shared<UserSpaceFatAwareOpener>(make_system_device_opener(),
                                                               user_space_fat, runner);
  services.cache = {system_downloads_folder, current_executable_path, current_process_id};
  services.sync_file = sync_file_to_storage;
  services.stay_awake = make_logind_inhibitor();
  return services;
}

}  // namespace varnok
