#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app/dispatcher.h"
#include "host/common/page_bridge.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/gtk_host_window.h"
#include "host/gtk/main_window.h"

namespace varnok::host {

// Connects the page bridge to WebKitGTK: the host script before the page's own, the page's
// messages from the script message handler, and answers and events through evaluated scripts.
class WebKitBridge {
 public:
  WebKitBridge(MainWindow window, CommandDispatcher& dispatcher);
  WebKitBridge(const WebKitBridge&) = delete;
  WebKitBridge& operator=(const WebKitBridge&) = delete;
  ~WebKitBridge();

  PageBridge& bridge() { return bridge_; }

 private:
  static void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* message,
                                gpointer self);
  static void on_view_destroyed(GtkWidget* view, gpointer self);
  static std::string new_frame_token();

  // Marks the messages of the page's main frame (see webkit_bridge.cpp).
  const std::string frame_token_ = new_frame_token();
  ObjectPtr<WebKitWebView> view_;
  ObjectPtr<WebKitUserContentManager> content_;
  GtkHostWindow window_;
  PageBridge bridge_;
  gulong message_handler_ = 0;
};

}  // namespace varnok::host
