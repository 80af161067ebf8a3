#pragma once

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"

namespace varnok::testing {

// A start_flash body that touches no disk: it sends flash-progress events over about a second,
// honours cancel_flash at every step and answers hotspot mode. Lets the window test watch a long
// command's events and answer cross the bridge.
decltype(CommandBodies::start_flash) scripted_flash(SharedState& shared);

}  // namespace varnok::testing
