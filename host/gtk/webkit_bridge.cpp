#include "host/gtk/webkit_bridge.h"

#include <sys/random.h>

#include <array>
#include <string>
#include <string_view>

#include "host/gtk/main_thread.h"
#include "host/gtk/page_files.h"
#include "host/gtk/page_scheme.h"

namespace varnok::host {
namespace {

constexpr const char* kMessageChannel = "varnokHost";
constexpr std::string_view kTokenPlace = "''/*frame token*/";

}  // namespace

// A secret of this bridge: the host script carries it into the main frame only (frames of the
// page get no host script), and a message without it is not the main frame's.
std::string WebKitBridge::new_frame_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t read = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (read > 0)
      got += static_cast<std::size_t>(read);
  }
  std::string token;
  for (const unsigned char byte : bytes) {
    char hex[3];
    g_snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

namespace {

void add_host_script(WebKitUserContentManager* content, const std::string& token) {
  std::string source = host_script();
  if (const std::size_t at = source.find(kTokenPlace); at != std::string::npos)
    source.replace(at, kTokenPlace.size(), "'" + token + "'");
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

PageChannel webkit_channel(WebKitWebView* view) {
  // The bare pointer stays valid because `view_` is declared before `bridge_` and so is released
  // after it.
  return {[view](const std::string& script) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
          },
          post_to_main};
}

}  // namespace

WebKitBridge::WebKitBridge(MainWindow window, CommandDispatcher& dispatcher)
    : view_(add_ref(window.web_view)),
      content_(add_ref(webkit_web_view_get_user_content_manager(window.web_view))),
      window_(window.window, GTK_WIDGET(window.web_view)),
      bridge_(kLinuxPage, dispatcher, window_, webkit_channel(window.web_view)) {
  add_host_script(content_.get(), frame_token_);
  message_handler_ = g_signal_connect(content_.get(), "script-message-received::varnokHost",
                                      G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), kMessageChannel);
  g_signal_connect(view_.get(), "destroy", G_CALLBACK(on_view_destroyed), this);
}

WebKitBridge::~WebKitBridge() {
  g_signal_handler_disconnect(content_.get(), message_handler_);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void WebKitBridge::on_script_message(WebKitUserContentManager* /*content*/,
                                     WebKitJavascriptResult* message, gpointer self) {
  auto* glue = static_cast<WebKitBridge*>(self);
  const char* uri = webkit_web_view_get_uri(glue->view_.get());
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (uri == nullptr || !jsc_value_is_string(value))
    return;
  char* text = jsc_value_to_string(value);
  const std::string posted(text);
  g_free(text);
  // Only the main frame's host script knows the token; a frame's message is not answered.
  if (!posted.starts_with(glue->frame_token_))
    return;
  glue->bridge_.receive(uri, std::string_view(posted).substr(glue->frame_token_.size()));
}

void WebKitBridge::on_view_destroyed(GtkWidget* /*view*/, gpointer self) {
  static_cast<WebKitBridge*>(self)->bridge_.detach();
}

}  // namespace varnok::host
