#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "core/app/command_bodies.h"

namespace varnok::host {

using ContextBuild = tl::expected<CommandBodies, std::string>;

// Builds the application context with `build` on its own thread with an 8 MiB stack and waits
// for it. Fails with the fatal message the program stops with.
tl::expected<CommandBodies, std::string> build_app_context(
    const std::function<ContextBuild()>& build);

}  // namespace varnok::host
