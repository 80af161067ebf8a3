#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app/event_sink.h"

namespace varnok::host {

class PageBridge;

// Where the core's events go in the window: from any thread to the main thread, and from there
// to every listener of the page. Events sent while no page is attached are dropped.
class PageEventSink final : public EventSink {
 public:
  using PostToMain = std::function<void(std::function<void()>)>;
  explicit PageEventSink(PostToMain post_to_main) : post_to_main_(std::move(post_to_main)) {}

  void emit(std::string_view event, std::string payload_json) noexcept override;
  // Main thread only.
  void attach(PageBridge* bridge) { bridge_ = bridge; }

 private:
  PostToMain post_to_main_;
  PageBridge* bridge_ = nullptr;  // touched on the main thread only
};

}  // namespace varnok::host
