#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"
#include "core/app/event_sink.h"
#include "core/catalogue/image_cache.h"

namespace varnok {

// Run-time choices of the front ends.
struct AppOptions {
  std::string catalogue_base_url = VARNOK_CATALOGUE_BASE_URL;
  bool list_all_disks = false;
  // Whether loop devices are listed; unset, the platform's own switch decides.
  std::optional<bool> list_loop_devices = std::nullopt;
  // Where set, the only listed disks offered and written (the card writer's own scope).
  std::function<bool(const FlashTarget&)> admit_target = nullptr;
  // Whether the two long commands keep the machine awake and tell the desktop how they go. The
  // card writer's caller does that for the job it hands over, in the user's own session.
  bool watch_long_jobs = true;
};

// The bodies of the commands as this build provides them on this platform.
CommandBodies make_command_bodies(SharedState& shared, const AppOptions& options);

// Lists the images in this platform's download folder by their files, for the command-line
// program when the catalogue cannot be reached.
std::function<Result<CachedImageFiles>()> make_cached_image_lister(const AppOptions& options);

}  // namespace varnok
