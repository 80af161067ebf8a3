#pragma once

#include <gtk/gtk.h>

#include "core/app/json_codec.h"
#include "host/common/window_geometry.h"

namespace varnok::host {

// The window operations the page may use. Sizes the page reads are physical pixels; the size it
// sets is logical.
Json inner_size(GtkWidget* content);
Json outer_size(GtkWindow* window);
double scale_factor(GtkWindow* window);
// {"workArea": {width, height}} of the monitor showing the window, or null.
Json current_monitor(GtkWindow* window);
void set_inner_size(GtkWindow* window, LogicalSize size);

}  // namespace varnok::host
