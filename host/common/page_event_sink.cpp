#include "host/common/page_event_sink.h"

#include "host/common/page_bridge.h"

namespace varnok::host {

void PageEventSink::emit(std::string_view event, std::string payload_json) noexcept {
  try {
    post_to_main_([this, name = std::string(event), payload = std::move(payload_json)] {
      if (bridge_ != nullptr)
        bridge_->deliver_event(name, payload);
    });
  } catch (...) {
    // Sending is best effort: a lost event must not stop the job that sent it.
  }
}

}  // namespace varnok::host
