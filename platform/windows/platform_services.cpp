/*
 * Fills one PlatformServices with the Windows implementations of running commands, storage, Wi-Fi,
 * device access, file syncing and staying awake; the options have no influence.
 */
#include "platform/platform_services.h"

#include "platform/downloads_folder.h"
#include "platform/file_sync.h"
#include "platform/process_identity.h"
#include "platform/windows/execution_state.h"
#include "platform/windows/windows_command_runner.h"
#include "platform/windows/windows_storage_factory.h"
#include "platform/windows/wlan_wifi_source.h"

namespace varnok {

PlatformServices make_platform_services(const PlatformOptions&) {
  PlatformServices services;
  services.runner = std::make_shared<WindowsCommandRunner>();
  services.storage = make_windows_storage_backend();
  services.wifi = std::make_shared<WlanWifiSource>();
  services.devices = make_system_device_opener();
  // The functions are handed over, not their results, so the search for the desktop's user, with
  // its possible pauses, does not run here.
  services.cache = {system_downloads_folder, current_executable_path, current_process_id};
  services.sync_file = sync_file_to_storage;
  services.stay_awake = make_execution_state_keeper();
  return services;
}

}  // namespace varnok
