#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// Run-time choices of the front ends.
struct AppOptions {
  std::string catalogue_base_url = VARNOK_CATALOGUE_BASE_URL;
};

// The bodies of the commands as this build provides them on this platform.
CommandBodies make_command_bodies(SharedState& shared, const AppOptions& options);

// The body of `list_wifi_networks` over the platform's Wi-Fi source, which it keeps alive.
std::function<Result<WifiScanResult>()> make_wifi_body(std::shared_ptr<WifiSource> source);

}  // namespace varnok
