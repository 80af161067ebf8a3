/*
 * Runs work on a Windows thread with a chosen stack reservation, blocks until it ends, and carries
 * its exception back to the caller.
 */
#include <windows.h>

#include <exception>

#include "host/common/sized_thread.h"

namespace varnok::host {
namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

DWORD WINAPI run_work(LPVOID data) {
  auto* job = static_cast<ThreadWork*>(data);
  try {
    (*job->work)();
  } catch (...) {
    // Stored, since an exception that left the thread function would end the process.
    job->failure = std::current_exception();
  }
  return 0;
}

}  // namespace

bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  ThreadWork job{&work, nullptr};
  // The size is the stack reserved, not merely its first commit.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run_work, &job,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr)
    return false;
  // The thread points into this stack frame, so the wait must come first.
  WaitForSingleObject(thread, INFINITE);
  // Closed before the rethrow, which would otherwise leak the handle.
  CloseHandle(thread);
  if (job.failure)
    std::rethrow_exception(job.failure);
  return true;
}

}  // namespace varnok::host
