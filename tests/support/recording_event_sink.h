#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app/event_sink.h"
#include "core/app/json_codec.h"

namespace varnok::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

// Keeps every event, from any thread, for the test to inspect afterwards.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), Json::parse(payload_json)});
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace varnok::testing
