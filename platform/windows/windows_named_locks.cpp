#include "platform/windows/windows_named_locks.h"

#include <windows.h>

#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

class NamedMutexLock final : public CardLock {
 public:
  explicit NamedMutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~NamedMutexLock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

 private:
  HANDLE mutex_;
};

}  // namespace

Result<std::unique_ptr<CardLock>> WindowsNamedLocks::try_lock(const std::string& name) {
  // The names are ours and ASCII.
  const std::wstring wide(name.begin(), name.end());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (mutex == nullptr)
    return fail(last_windows_error());
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last holder ended without releasing it
      return std::make_unique<NamedMutexLock>(mutex);
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return std::unique_ptr<CardLock>();
    default: {
      const AppError error = last_windows_error();
      CloseHandle(mutex);
      return fail(error);
    }
  }
}

}  // namespace varnok
