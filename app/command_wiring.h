#pragma once

#include "core/app/cancel_flag.h"
#include "core/app/command_bodies.h"

namespace varnok {

// The bodies of the commands as this build provides them on this platform.
CommandBodies make_command_bodies(SharedState& shared);

}  // namespace varnok
