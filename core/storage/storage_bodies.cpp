/*
 * Fills three command bodies with closures that share ownership of one backend; each call goes
 * straight to the backend's matching method.
 */
#include "core/storage/storage_bodies.h"

namespace varnok {

void make_storage_bodies(std::shared_ptr<StorageBackend> backend, CommandBodies& bodies) {
  bodies.list_flash_targets = [backend] { return backend->enumerate_flash_targets(); };
  bodies.is_flash_elevated = [backend] { return backend->is_process_elevated(); };
  bodies.relaunch_as_admin = [backend] { return backend->relaunch_as_admin(); };
}

}  // namespace varnok
