#include "platform/platform_services.h"

#include <cstdlib>

#include "core/app/environment_lookup.h"
#include "platform/downloads_folder.h"
#include "platform/file_sync.h"
#include "platform/linux/card_writer_side.h"
#include "platform/linux/linux_storage_backend.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/nmcli_wifi_source.h"
#include "platform/linux/pkexec_card_writer.h"
#include "platform/linux/posix_command_runner.h"
#include "platform/linux/user_space_fat.h"
#include "platform/process_identity.h"

namespace varnok {
namespace {

// The process environment, with the loop-device switch set by the options where they decide it.
EnvironmentLookup listing_environment(std::optional<bool> list_loop_devices) {
  if (!list_loop_devices)
    return process_environment;
  return [loop = *list_loop_devices](std::string_view name) -> std::optional<std::string> {
    if (name == kListLoopDevicesVariable)
      return loop ? std::optional<std::string>("1") : std::nullopt;
    return process_environment(name);
  };
}

}  // namespace

PlatformServices make_platform_services(const PlatformOptions& options) {
  PlatformServices services;
  auto runner = std::make_shared<PosixCommandRunner>();
  services.runner = runner;
  // A kernel without a FAT driver still gets its wifi.txt, written by mtools.
  auto user_space_fat = std::make_shared<UserSpaceFatVolumes>();
  LinuxSystemView view;
  view.list_all_disks = options.list_all_disks;
  view.environment = listing_environment(options.list_loop_devices);
  view.admit_target = options.admit_target;
  services.storage = std::make_shared<LinuxStorageBackend>(std::move(view), user_space_fat);
  services.wifi = std::make_shared<NmcliWifiSource>(*runner);
  services.devices = std::make_shared<UserSpaceFatAwareOpener>(make_system_device_opener(),
                                                               user_space_fat, runner);
  // The window and the command line stay their user's; only the card writer runs as root, and
  // it decides itself which of the disks it lists it writes for them.
  if (!running_as_root())
    services.card_writer = std::make_shared<PkexecCardWriter>(installed_card_writer());
  // Images are the user's: never put into the program's folder, which is the system's.
  services.cache = {system_downloads_folder, current_executable_path, current_process_id,
                    /*downloads_folder_only=*/true};
  services.sync_file = sync_file_to_storage;
  services.stay_awake = make_logind_inhibitor();
  return services;
}

}  // namespace varnok
