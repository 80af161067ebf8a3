#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace varnok::host {

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
};

// Creates the one window "Varnok Flasher": dark, centred, 600 x 660 logical pixels limited to
// the monitor's work area, at least 420 x 520, with a web view that stays on the page (no
// navigation elsewhere, no new windows, no file drops). `automation` marks the web view for a
// test build's automation client.
MainWindow create_main_window(GtkApplication* application, WebKitWebContext* context,
                              WebKitUserContentManager* content, bool automation);

}  // namespace varnok::host
