#pragma once

#include <memory>

#include "core/storage/storage_backend.h"

namespace varnok {

// The Windows storage backend with its real process runner, sleeper and process facts, all owned
// by the returned pointer.
std::shared_ptr<StorageBackend> make_windows_storage_backend();

}  // namespace varnok
