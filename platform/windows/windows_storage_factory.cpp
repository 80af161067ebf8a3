/*
 * Builds the Windows implementations and the backend that uses them as one heap object, and hands
 * out only its backend part.
 */
#include "platform/windows/windows_storage_factory.h"

#include "core/storage/sleeper.h"
#include "core/storage/windows_storage_backend.h"
#include "platform/windows/windows_command_runner.h"
#include "platform/windows/windows_disk_drives.h"
#include "platform/windows/windows_named_locks.h"
#include "platform/windows/windows_running_process.h"

namespace varnok {
namespace {

struct WindowsStorage {
  WindowsCommandRunner runner;
  ThreadSleeper sleeper;
  WindowsRunningProcess process;
  WindowsNamedLocks locks;
  WindowsDiskDrives drives;
  // Members are built in declaration order, so the backend stays last, after everything passed to
  // it.
  WindowsStorageBackend backend{runner, sleeper, process, locks, drives};
};

}  // namespace

std::shared_ptr<StorageBackend> make_windows_storage_backend() {
  auto storage = std::make_shared<WindowsStorage>();
  // This pointer shares ownership of the whole struct while pointing at backend, so the
  // collaborators live as long as the backend does.
  return std::shared_ptr<StorageBackend>(storage, &storage->backend);
}

}  // namespace varnok
