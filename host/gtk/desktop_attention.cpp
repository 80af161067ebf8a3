/*
 * Tracks whether the window is active and builds the watcher that shows job progress and
 * notifications.
 */
#include "host/gtk/desktop_attention.h"

#include "platform/linux/desktop_notifier.h"
#include "platform/linux/launcher_entry.h"

namespace varnok::host {

void WindowFocus::follow(GtkWindow* window) {
  // The signal reports only changes, so the starting state is read here.
  focused_.store(gtk_window_is_active(window));
  // The handler keeps a bare pointer; this object must outlive the connection.
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);
}

void WindowFocus::on_active_changed(GObject* window, GParamSpec*, gpointer focus) {
  static_cast<WindowFocus*>(focus)->focused_.store(gtk_window_is_active(GTK_WINDOW(window)));
}

std::shared_ptr<JobWatcher> make_desktop_attention(std::shared_ptr<const WindowFocus> focus) {
  return all_of({make_launcher_progress("com.morvane.varnokflasher.desktop"),
                 make_desktop_notifier([focus] { return focus->is_focused(); })});
}

}  // namespace varnok::host
