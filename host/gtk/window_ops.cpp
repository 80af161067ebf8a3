/*
 * Reports window and monitor sizes in physical pixels and resizes the window in logical ones. GTK
 * measures in logical units, so each size read is multiplied by the whole-number scale factor of
 * the widget or monitor it was read from.
 */
#include "host/gtk/window_ops.h"

namespace varnok::host {
namespace {

// At scale 2, a logical 600 by 660 becomes 1200 by 1320.
Json physical_size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

}  // namespace

Json inner_size(GtkWidget* content) {
  return physical_size(gtk_widget_get_allocated_width(content),
                       gtk_widget_get_allocated_height(content),
                       gtk_widget_get_scale_factor(content));
}

Json outer_size(GtkWindow* window) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // A window not yet realized has no native window and so no frame to measure; GTK's own size for
  // it is used instead.
  if (native == nullptr) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return physical_size(width, height, scale);
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  return physical_size(frame.width, frame.height, scale);
}

double scale_factor(GtkWindow* window) {
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

Json current_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // Without a native window there is no position to go by, so the primary monitor stands in.
  // Either lookup can give null, which becomes a JSON null.
  GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                          : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr)
    return nullptr;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Json{
      {"workArea", physical_size(area.width, area.height, gdk_monitor_get_scale_factor(monitor))}};
}

void set_inner_size(GtkWindow* window, LogicalSize size) {
  // The web view is the window's only content and there is no client-side title bar, so the
  // window's size is the page's inner size.
  gtk_window_resize(window, size.width, size.height);
}

}  // namespace varnok::host
