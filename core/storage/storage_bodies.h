#pragma once

#include <memory>

#include "core/app/command_bodies.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// Plugs the target listing and the elevation commands into the command bodies; the bodies keep
// the backend alive.
void make_storage_bodies(std::shared_ptr<StorageBackend> backend, CommandBodies& bodies);

}  // namespace varnok
