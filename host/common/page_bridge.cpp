/*
 * Carries page requests to the dispatcher or the window and returns the answers as scripts. A
 * message passes the origin test, is parsed, and is then carried out according to the type of its
 * call. Window queries answer at once, dialogs answer from a callback, and commands answer through
 * the main thread's queue. Whichever way it comes, an answer leaves through run_script, which also
 * serves events and sends nothing once the bridge is detached.
 */
#include "host/common/page_bridge.h"

#include <type_traits>
#include <utility>

namespace varnok::host {

PageBridge::PageBridge(PageOrigin origin, CommandDispatcher& dispatcher, HostWindow& window,
                       PageChannel channel)
    : origin_(origin), dispatcher_(dispatcher), window_(window), channel_(std::move(channel)) {}

void PageBridge::receive(std::string_view source_uri, std::string_view text) {
  // Only the page's own document may use the bridge; anything the web view shows from another
  // origin is not answered.
  if (!origin_.contains(source_uri))
    return;
  auto request = parse_bridge_request(text);
  if (!request) {
    // Without an id there is no request to settle, so the refusal is dropped.
    if (request.error().id)
      answer(*request.error().id, tl::unexpected(request.error().message));
    return;
  }
  carry_out(request->id, std::move(request->call));
}

void PageBridge::carry_out(std::int64_t id, BridgeCall call) {
  // Captures by value, because a dialog's callback can run after this function has returned. The
  // bridge itself must still exist then.
  const auto reply = [this, id](CommandAnswer value) { answer(id, value); };
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // The chain has no final else: a BridgeCall alternative without a branch would compile and
        // leave its request unanswered.
        if constexpr (std::is_same_v<Op, InvokeCall>) {
          invoke(id, op);
        } else if constexpr (std::is_same_v<Op, AppVersionCall>) {
          reply(Json(VARNOK_APP_VERSION));
        } else if constexpr (std::is_same_v<Op, SetTitleCall>) {
          window_.set_title(op.title);
          reply(Json(nullptr));
        } else if constexpr (std::is_same_v<Op, InnerSizeCall>) {
          reply(window_.inner_size());
        } else if constexpr (std::is_same_v<Op, OuterSizeCall>) {
          reply(window_.outer_size());
        } else if constexpr (std::is_same_v<Op, ScaleFactorCall>) {
          reply(Json(window_.scale_factor()));
        } else if constexpr (std::is_same_v<Op, CurrentMonitorCall>) {
          reply(window_.current_monitor());
        } else if constexpr (std::is_same_v<Op, SetSizeCall>) {
          const std::optional<LogicalSize> size = requested_inner_size(op.width, op.height);
          if (!size)
            return reply(
                tl::unexpected<std::string>("the window size must be positive and finite"));
          window_.set_inner_size(*size);
          reply(Json(nullptr));
        } else if constexpr (std::is_same_v<Op, ConfirmCall>) {
          window_.confirm(op, [reply](bool confirmed) { reply(Json(confirmed)); });
        } else if constexpr (std::is_same_v<Op, OpenFileCall>) {
          window_.open_file(op, [reply](std::optional<std::string> path) {
            reply(path ? Json(*path) : Json(nullptr));
          });
        } else if constexpr (std::is_same_v<Op, MessageBoxCall>) {
          window_.message_box(op.message, [reply] { reply(Json(nullptr)); });
        } else if constexpr (std::is_same_v<Op, AskBoxCall>) {
          window_.ask_box(op.message, [reply](bool confirmed) { reply(Json(confirmed)); });
        } else if constexpr (std::is_same_v<Op, OpenLinkCall>) {
          reply(window_.open_link(op.url));
        }
      },
      call);
}

void PageBridge::invoke(std::int64_t id, const InvokeCall& call) {
  ++commands_in_flight_;
  // Blocking commands answer from a worker thread; every answer is handed to the main thread.
  dispatcher_.dispatch(call.command, call.args_json, [this, id](CommandAnswer value) {
    // The count goes down on the main thread, where it also went up, so it needs no lock. The
    // bridge must outlive the queued work, which holds it as a bare pointer.
    channel_.post_to_main([this, id, value = std::move(value)] {
      --commands_in_flight_;
      answer(id, value);
    });
  });
}

void PageBridge::answer(std::int64_t id, const CommandAnswer& value) {
  run_script(reply_script(id, value));
}

void PageBridge::deliver_event(std::string_view event, std::string_view payload_json) {
  if (std::optional<std::string> script = event_script(event, payload_json))
    run_script(*script);
}

void PageBridge::run_script(const std::string& script) {
  // The count of commands still falls after detaching; only the script is withheld.
  if (attached_)
    channel_.run_script(script);
}

}  // namespace varnok::host
