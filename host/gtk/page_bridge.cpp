/*
 * Lets the page's script call the host and get answers back. A message goes from on_script_message
 * through handle, which parses it, to carry_out, which picks the operation; the result returns
 * through answer and run_script as a script made for the request's id. Commands go by way of the
 * dispatcher and dialogs wait for the user, so replies may arrive out of order. The bridge has to
 * be built before the page loads, since it adds the host script.
 */
#include "host/gtk/page_bridge.h"

#include <memory>
#include <type_traits>
#include <utility>

#include "host/gtk/dialogs.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_address.h"
#include "host/gtk/page_files.h"
#include "host/gtk/window_ops.h"

namespace varnok::host {
namespace {

// Must match the detail after "::" in the signal name that the constructor connects to.
constexpr const char* kMessageChannel = "varnokHost";

void add_host_script(WebKitUserContentManager* content) {
  const std::string source = host_script();
  // Injected at document start, so it runs before the page's own scripts, and in the top frame
  // only, so frames inside the page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

CommandAnswer open_link(GtkWindow* window, const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(window, url.c_str(), GDK_CURRENT_TIME, &error))
    return Json(nullptr);
  std::string message = error != nullptr ? error->message : "the link could not be opened";
  g_clear_error(&error);
  return tl::unexpected(std::move(message));
}

}  // namespace

PageBridge::PageBridge(MainWindow window, CommandDispatcher& dispatcher)
    : window_(window.window),
      view_(add_ref(window.web_view)),
      content_(add_ref(webkit_web_view_get_user_content_manager(window.web_view))),
      dispatcher_(dispatcher) {
  add_host_script(content_.get());
  // Connected before the handler is registered, so no message can come in while nobody listens.
  message_handler_ = g_signal_connect(content_.get(), "script-message-received::varnokHost",
                                      G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), kMessageChannel);
  // The bridge's own reference keeps the view's pointer valid after the window closes; this signal
  // tells it that scripts can no longer run there.
  g_signal_connect(view_.get(), "destroy", G_CALLBACK(on_view_destroyed), this);
}

PageBridge::~PageBridge() {
  // Both objects can outlive the bridge, and their handlers carry a pointer to it.
  g_signal_handler_disconnect(content_.get(), message_handler_);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void PageBridge::on_script_message(WebKitUserContentManager* /*content*/,
                                   WebKitJavascriptResult* message, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // Only the page's own document may use the bridge; anything the web view shows from another
  // origin is not answered.
  const char* uri = webkit_web_view_get_uri(bridge->view_.get());
  if (uri == nullptr || !is_page_address(uri))
    return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // A request comes as one string; other values are dropped without an answer, as no id is read
  // from them.
  if (!jsc_value_is_string(value))
    return;
  char* text = jsc_value_to_string(value);
  const std::string request(text);
  g_free(text);
  bridge->handle(request);
}

void PageBridge::on_view_destroyed(GtkWidget* /*view*/, gpointer self) {
  static_cast<PageBridge*>(self)->view_alive_ = false;
}

void PageBridge::handle(std::string_view text) {
  auto request = parse_bridge_request(text);
  if (!request) {
    // With an id the page gets the error; without one there is nothing to address an answer to.
    if (request.error().id)
      answer(*request.error().id, tl::unexpected(request.error().message));
    return;
  }
  carry_out(request->id, std::move(request->call));
}

void PageBridge::carry_out(std::int64_t id, BridgeCall call) {
  // Copied into the dialog callbacks, so a late answer still has its id after this call returns.
  const auto reply = [this, id](CommandAnswer value) { answer(id, value); };
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // Chosen at compile time for each alternative of BridgeCall. One without a branch would
        // still compile, but its request would get no answer.
        if constexpr (std::is_same_v<Op, InvokeCall>) {
          invoke(id, op);
        } else if constexpr (std::is_same_v<Op, AppVersionCall>) {
          reply(Json(VARNOK_APP_VERSION));
        } else if constexpr (std::is_same_v<Op, SetTitleCall>) {
          gtk_window_set_title(window_, op.title.c_str());
          reply(Json(nullptr));
        } else if constexpr (std::is_same_v<Op, InnerSizeCall>) {
          reply(inner_size(GTK_WIDGET(view_.get())));
        } else if constexpr (std::is_same_v<Op, OuterSizeCall>) {
          reply(outer_size(window_));
        } else if constexpr (std::is_same_v<Op, ScaleFactorCall>) {
          reply(scale_factor(window_));
        } else if constexpr (std::is_same_v<Op, CurrentMonitorCall>) {
          reply(current_monitor(window_));
        } else if constexpr (std::is_same_v<Op, SetSizeCall>) {
          const std::optional<LogicalSize> size = requested_inner_size(op.width, op.height);
          if (!size)
            return reply(
                tl::unexpected<std::string>("the window size must be positive and finite"));
          set_inner_size(window_, *size);
          reply(Json(nullptr));
        } else if constexpr (std::is_same_v<Op, ConfirmCall>) {
          show_confirm_dialog(window_, op, [reply](bool confirmed) { reply(Json(confirmed)); });
        } else if constexpr (std::is_same_v<Op, OpenFileCall>) {
          show_open_file_dialog(window_, op, [reply](std::optional<std::string> path) {
            reply(path ? Json(*path) : Json(nullptr));
          });
        } else if constexpr (std::is_same_v<Op, MessageBoxCall>) {
          show_message_box(window_, op.message, [reply] { reply(Json(nullptr)); });
        } else if constexpr (std::is_same_v<Op, AskBoxCall>) {
          show_ask_box(window_, op.message, [reply](bool confirmed) { reply(Json(confirmed)); });
        } else if constexpr (std::is_same_v<Op, OpenLinkCall>) {
          reply(open_link(window_, op.url));
        }
      },
      call);
}

void PageBridge::invoke(std::int64_t id, const InvokeCall& call) {
  // Raised and lowered on the main thread, so a plain int will do; it stays right only if the
  // dispatcher calls back once per command.
  ++commands_in_flight_;
  // Blocking commands answer from a worker thread; every answer is handed to the main thread.
  dispatcher_.dispatch(call.command, call.args_json, [this, id](CommandAnswer value) {
    post_to_main([this, id, value = std::move(value)] {
      --commands_in_flight_;
      answer(id, value);
    });
  });
}

void PageBridge::answer(std::int64_t id, const CommandAnswer& value) {
  run_script(reply_script(id, value));
}

void PageBridge::deliver_event(std::string_view event, std::string_view payload_json) {
  // event_script may give no script, and the event is then dropped.
  if (std::optional<std::string> script = event_script(event, payload_json))
    run_script(*script);
}

void PageBridge::run_script(const std::string& script) {
  if (!view_alive_)
    return;
  // The length -1 means the text ends at its null byte. With no callback, the script's result and
  // errors go unread.
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace varnok::host
