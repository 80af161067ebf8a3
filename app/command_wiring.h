#pragma once

#include <string>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"

namespace varnok {

// Run-time choices of the front ends.
struct AppOptions {
  std::string catalogue_base_url = VARNOK_CATALOGUE_BASE_URL;
  bool list_all_disks = false;
};

// The bodies of the commands as this build provides them on this platform.
CommandBodies make_command_bodies(SharedState& shared, const AppOptions& options);

}  // namespace varnok
