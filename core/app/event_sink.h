#pragma once

#include <string>
#include <string_view>

#include "core/app/records.h"

namespace varnok {

inline constexpr std::string_view kFlashProgressEvent = "flash-progress";
inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
// One card of a run of several has ended while the others may still run: its `device`, `ok`,
// `error` and `wifiConfigPath` as the run's answer gives them, and whether it was `erased`.
inline constexpr std::string_view kFlashCardEndedEvent = "flash-card-ended";

// Where the core's events go: the host broadcasts them to every listener of the page. Sending is
// best effort; a sink must not throw.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) noexcept = 0;
};

void send_event(EventSink& sink, const FlashProgressEvent& event) noexcept;
void send_event(EventSink& sink, const DownloadProgressEvent& event) noexcept;

}  // namespace varnok
