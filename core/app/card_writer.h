#pragma once

#include <string_view>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/app/json_codec.h"

namespace varnok {

// The program label of the failures of a card writer, as the front ends show them.
inline constexpr std::string_view kCardWriterLabel = "pkexec (write cards)";

// Carries out a flash command in another process: one that may write cards where this one may
// not. The command and its argument object are those the page sends; its events come back to
// `events`, a cancel request made through `cancel` is passed on, and the answer is the command's
// result, or its failure with the message it would have had in this process.
class CardWriter {
 public:
  virtual ~CardWriter() = default;
  virtual Result<Json> run(std::string_view command, const Json& args, EventSink& events,
                           const CancelFlag& cancel) = 0;
};

}  // namespace varnok
