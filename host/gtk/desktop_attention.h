#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "core/app/job_watch.h"

namespace varnok::host {

// Whether the window is the one the person is looking at; written on the main thread as the
// window gains and loses focus, read by the jobs' threads.
class WindowFocus {
 public:
  // Follows `window` for as long as it exists; `focus` must outlive it.
  void follow(GtkWindow* window);
  bool is_focused() const { return focused_.load(); }

 private:
  static void on_active_changed(GObject* window, GParamSpec*, gpointer focus);
  // Until the window opens, the person is taken to be at it: nothing to notify.
  std::atomic<bool> focused_{true};
};

// The dock's progress and the notification at a job's end, for the window program.
std::shared_ptr<JobWatcher> make_desktop_attention(std::shared_ptr<const WindowFocus> focus);

}  // namespace varnok::host
