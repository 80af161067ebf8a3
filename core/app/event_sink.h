#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app/records.h"

namespace varnok {

inline constexpr std::string_view kFlashProgressEvent = "flash-progress";
inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
// One card of a run of several has ended while the others may still run: its `device`, `ok`,
// `error` and `wifiConfigPath` as the run's answer gives them, and whether it was `erased`.
inline constexpr std::string_view kFlashCardEndedEvent = "flash-card-ended";

// The card a flash-progress event of a run of several cards belongs to, and the payload field
// that names it.
struct EventCard {
  std::string_view field;
  std::string_view device;
};

// Where the core's events go: the host broadcasts them to every listener of the page. Inside the
// core events travel typed; they become JSON at the process's edge, by default in the sink that
// takes them, and arrive as JSON from another process (the card writer). Sending is best effort;
// a sink must not throw. Each card thread of a run sends its own events, so a sink given to a
// run of several cards is called from several threads at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event in the form it leaves the process: its name and its JSON payload.
  virtual void emit(std::string_view event, std::string payload_json) noexcept = 0;
  // A flash-progress event, of the card `card` names in a run of several cards. By default it is
  // encoded, with the card's field when there is one, and emitted.
  virtual void flash_progress(const FlashProgressEvent& event,
                              std::optional<EventCard> card = std::nullopt) noexcept;
  // A download-progress event; by default encoded and emitted.
  virtual void download_progress(const DownloadProgressEvent& event) noexcept;
};

void send_event(EventSink& sink, const FlashProgressEvent& event) noexcept;
void send_event(EventSink& sink, const DownloadProgressEvent& event) noexcept;

}  // namespace varnok
