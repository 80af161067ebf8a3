#include "platform/windows/windows_named_locks.h"

#include <windows.h>

#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

// A semaphore of one, not a mutex: a mutex belongs to the thread that took it, and the lock goes
// with the card's thread, which may end after the job's. A holder that dies closes its handle,
// and the last handle closed takes the semaphore with it, so no lock outlives its holder.
class NamedSemaphoreLock final : public CardLock {
 public:
  explicit NamedSemaphoreLock(HANDLE semaphore) : semaphore_(semaphore) {}
  ~NamedSemaphoreLock() override {
    ReleaseSemaphore(semaphore_, 1, nullptr);
    CloseHandle(semaphore_);
  }
  NamedSemaphoreLock(const NamedSemaphoreLock&) = delete;
  NamedSemaphoreLock& operator=(const NamedSemaphoreLock&) = delete;

 private:
  HANDLE semaphore_;
};

}  // namespace

Result<std::unique_ptr<CardLock>> WindowsNamedLocks::try_lock(const std::string& name) {
  // The names are ours and ASCII.
  const std::wstring wide(name.begin(), name.end());
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, wide.c_str());
  if (semaphore == nullptr)
    return fail(last_windows_error());
  switch (WaitForSingleObject(semaphore, 0)) {
    case WAIT_OBJECT_0:
      return std::make_unique<NamedSemaphoreLock>(semaphore);
    case WAIT_TIMEOUT:
      CloseHandle(semaphore);
      return std::unique_ptr<CardLock>();
    default: {
      const AppError error = last_windows_error();
      CloseHandle(semaphore);
      return fail(error);
    }
  }
}

}  // namespace varnok
