/*
 * Hands a function to the main loop as a one-shot source that owns it.
 */
#include "host/gtk/main_thread.h"

#include <glib.h>

#include <memory>

namespace varnok::host {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

}  // namespace

void post_to_main(std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  // Default priority, not idle, keeps tasks from waiting behind redraws; free_task deletes the
  // task once the source is gone.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, owned.release(), free_task);
}

}  // namespace varnok::host
