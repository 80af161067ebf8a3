/*
 * Runs work on a GLib thread with a chosen stack size, blocks until it ends, and carries its
 * exception back to the caller.
 */
#include <glib.h>

#include <exception>

#include "host/common/sized_thread.h"

namespace varnok::host {
namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

gpointer run_work(gpointer data) {
  auto* job = static_cast<ThreadWork*>(data);
  try {
    (*job->work)();
  } catch (...) {
    // An exception must not leave a callback that C code called, so it is stored for the caller.
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  // The thread uses this local through a pointer, which holds because the join comes before every
  // return that follows a started thread.
  ThreadWork job{&work, nullptr};
  GError* error = nullptr;
  // The only GLib call that still takes a stack size; the standard library's threads take none.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GThread* thread = g_thread_create_full(run_work, &job, static_cast<gulong>(stack_bytes), TRUE,
                                         FALSE, G_THREAD_PRIORITY_NORMAL, &error);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (thread == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_thread_join(thread);
  if (job.failure)
    std::rethrow_exception(job.failure);
  return true;
}

}  // namespace varnok::host
