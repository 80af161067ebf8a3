#include "core/app/event_sink.h"

#include "core/app/json_codec.h"

namespace varnok {
namespace {

template <typename Event>
void send(EventSink& sink, std::string_view name, const Event& event) noexcept {
  try {
    sink.emit(name, encode(event).dump());
  } catch (...) {
    // A lost progress event must never stop the work that sent it.
  }
}

}  // namespace

void send_event(EventSink& sink, const FlashProgressEvent& event) noexcept {
  send(sink, kFlashProgressEvent, event);
}

void send_event(EventSink& sink, const DownloadProgressEvent& event) noexcept {
  send(sink, kDownloadProgressEvent, event);
}

}  // namespace varnok
