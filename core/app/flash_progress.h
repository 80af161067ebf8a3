#pragma once

#include <cstdint>
#include <string>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"

namespace varnok {

// One cancel point of the flash job.
Status check_flash_canceled(const CancelFlag& flash_cancel);

// Sends one flash-progress event; failures to send are ignored.
void emit_flash_progress(EventSink& sink, std::string phase, std::string message,
                         std::uint64_t done, std::uint64_t total) noexcept;

}  // namespace varnok
