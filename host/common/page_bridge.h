#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/dispatcher.h"
#include "host/common/bridge_protocol.h"
#include "host/common/page_address.h"
#include "host/common/window_geometry.h"

namespace varnok::host {

// What a toolkit gives the page: its window and its native dialogs. Called on the main thread;
// the dialogs answer once, when the user closes them.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual void set_title(const std::string& title) = 0;
  // Physical pixels.
  virtual Json inner_size() = 0;
  virtual Json outer_size() = 0;
  virtual double scale_factor() = 0;
  // {"workArea": {width, height}} in physical pixels, or null.
  virtual Json current_monitor() = 0;
  virtual void set_inner_size(LogicalSize size) = 0;
  virtual void confirm(const ConfirmCall& call, std::function<void(bool)> answer) = 0;
  virtual void open_file(const OpenFileCall& call,
                         std::function<void(std::optional<std::string>)> answer) = 0;
  virtual void message_box(const std::string& message, std::function<void()> done) = 0;
  virtual void ask_box(const std::string& message, std::function<void(bool)> answer) = 0;
  // Hands an address the link rule allows to the system's default handler.
  virtual CommandAnswer open_link(const std::string& url) = 0;
};

// How the bridge reaches the page and the main thread, which differ per toolkit.
struct PageChannel {
  // Runs a script in the page's top document; main thread only.
  std::function<void(const std::string& script)> run_script;
  // Queues work for the main thread; safe from any thread.
  std::function<void(std::function<void()>)> post_to_main;
};

// The host side of `window.__varnokHost`: reads the page's requests, carries out the permitted
// ones through the dispatcher or the window, and answers each through a script. Lives on the
// main thread.
class PageBridge {
 public:
  PageBridge(PageOrigin origin, CommandDispatcher& dispatcher, HostWindow& window,
             PageChannel channel);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // One message the page posted, with the address of the document that posted it. Messages
  // from any other origin are ignored.
  void receive(std::string_view source_uri, std::string_view text);
  // Hands an event to every listener of the page.
  void deliver_event(std::string_view event, std::string_view payload_json);
  // Commands the page started whose answers have not arrived yet.
  int commands_in_flight() const { return commands_in_flight_; }
  // After this, nothing more reaches the page (its view is gone).
  void detach() { attached_ = false; }

 private:
  void carry_out(std::int64_t id, BridgeCall call);
  void invoke(std::int64_t id, const InvokeCall& call);
  void answer(std::int64_t id, const CommandAnswer& answer);
  void run_script(const std::string& script);

  PageOrigin origin_;
  CommandDispatcher& dispatcher_;
  HostWindow& window_;
  PageChannel channel_;
  bool attached_ = true;
  int commands_in_flight_ = 0;
};

}  // namespace varnok::host
