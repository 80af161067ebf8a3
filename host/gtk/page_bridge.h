#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/dispatcher.h"
#include "host/gtk/bridge_protocol.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/main_window.h"

namespace varnok::host {

// The host side of `window.__varnokHost`: reads the page's requests from the script message
// handler, carries out the permitted ones and answers each through a script. Lives on the main
// thread; answers from workers arrive there through `post_to_main`.
class PageBridge {
 public:
  PageBridge(MainWindow window, CommandDispatcher& dispatcher);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge();

  // Hands an event to every listener of the page.
  void deliver_event(std::string_view event, std::string_view payload_json);
  // Commands the page started whose answers have not arrived yet.
  int commands_in_flight() const { return commands_in_flight_; }

 private:
  static void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* message,
                                gpointer self);
  static void on_view_destroyed(GtkWidget* view, gpointer self);

  void handle(std::string_view text);
  void carry_out(std::int64_t id, BridgeCall call);
  void invoke(std::int64_t id, const InvokeCall& call);
  void answer(std::int64_t id, const CommandAnswer& answer);
  void run_script(const std::string& script);

  GtkWindow* window_;
  ObjectPtr<WebKitWebView> view_;
  ObjectPtr<WebKitUserContentManager> content_;
  CommandDispatcher& dispatcher_;
  gulong message_handler_ = 0;
  bool view_alive_ = true;
  int commands_in_flight_ = 0;
};

}  // namespace varnok::host
