#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/app/card_writer.h"
#include "core/app/job_watch.h"
#include "core/catalogue/catalogue_services.h"
#include "core/storage/block_device.h"
#include "core/storage/command_runner.h"
#include "core/storage/storage_backend.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// The operating system's implementations of the core's interfaces, chosen at build time by the
// platform folder that is compiled in. A member is null where this platform has none yet.
struct PlatformServices {
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<WifiSource> wifi;
  std::shared_ptr<DeviceOpener> devices;
  // Carries out the flash commands where this process may not write cards itself; null where it
  // flashes in its own process.
  std::shared_ptr<CardWriter> card_writer;
  CacheEnvironment cache;
  FileSync sync_file;
  // Keeps the machine from sleeping while a flash or a download runs.
  std::shared_ptr<JobWatcher> stay_awake;
};

// What the user asked of the platform when starting the program.
struct PlatformOptions {
  // Offer fixed internal disks as flash targets too (never the system's own disks); the
  // Windows listing keeps its own rule.
  bool list_all_disks = false;
  // Offer loop devices too (tests); unset, the platform's own switch decides.
  std::optional<bool> list_loop_devices = std::nullopt;
  // Where set, the only listed disks offered (and so written): the card writer's own scope.
  std::function<bool(const FlashTarget&)> admit_target = nullptr;
};

PlatformServices make_platform_services(const PlatformOptions& options = {});

}  // namespace varnok
