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

void EventSink::flash_progress(const FlashProgressEvent& event,
                               std::optional<EventCard> card) noexcept {
  try {
    Json payload = encode(event);
    if (card)
      payload[std::string(card->field)] = std::string(card->device);
    emit(kFlashProgressEvent, payload.dump());
  } catch (...) {
    // A lost progress event must never stop the work that sent it.
  }
}

void EventSink::download_progress(const DownloadProgressEvent& event) noexcept {
  send(*this, kDownloadProgressEvent, event);
}

void send_event(EventSink& sink, const FlashProgressEvent& event) noexcept {
  sink.flash_progress(event);
}

void send_event(EventSink& sink, const DownloadProgressEvent& event) noexcept {
  sink.download_progress(event);
}

}  // namespace varnok
