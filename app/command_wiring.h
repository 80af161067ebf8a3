#pragma once

#include <functional>
#include <memory>

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"
#include "core/wifi/wifi_source.h"

namespace varnok {

// The bodies of the commands as this build provides them on this platform.
CommandBodies make_command_bodies(SharedState& shared);

// The body of `list_wifi_networks` over the platform's Wi-Fi source, which it keeps alive.
std::function<Result<WifiScanResult>()> make_wifi_body(std::shared_ptr<WifiSource> source);

}  // namespace varnok
