#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/json_codec.h"

namespace varnok {

// What passes between a front end and the card writer it starts. The request is one JSON line on
// the writer's standard input, {"command": ..., "args": {...}}; later input lines are "cancel".
// The writer answers with JSON lines on its standard output: events, {"event": name, "payload":
// {...}}, then one {"result": ...} or {"error": "<message>"}.

// The only commands a writer carries out: the flashes, which need the rights it has.
inline constexpr std::string_view kWriterFlashCommand = "start_flash";
inline constexpr std::string_view kWriterMultiFlashCommand = "start_flash_cards";
inline constexpr std::string_view kWriterCancelLine = "cancel";

// A flash request is a few hundred bytes and three levels deep; a writer reads no line longer
// than this, and refuses a request nested deeper before any of it is built.
inline constexpr std::size_t kMaxWriterLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxWriterRequestDepth = 16;

struct WriterRequest {
  std::string command;
  Json args;
};

// The request line, without its line end.
std::string writer_request_line(std::string_view command, const Json& args);

// The request a writer accepts, or why it refuses the line: a line too long, one that holds a NUL
// byte or is not UTF-8 text, JSON nested too deep, anything but an object with exactly a flash
// command and its argument object.
tl::expected<WriterRequest, std::string> parse_writer_request(std::string_view line);

// The writer's output lines, each valid UTF-8 JSON whatever text they carry.
// The devices the request names as its cards, in order; the writer decides on each itself.
std::vector<std::string> writer_request_targets(const WriterRequest& request);

std::string writer_event_line(std::string_view event, std::string_view payload_json);
std::string writer_result_line(const Json& result);
std::string writer_error_line(std::string_view message);

struct WriterEvent {
  std::string name;
  std::string payload_json;
};
struct WriterAnswer {
  Result<Json> answer;
};
// A line the protocol does not know (a library's stray output); ignored.
struct WriterNoise {};
using WriterLine = std::variant<WriterEvent, WriterAnswer, WriterNoise>;

WriterLine parse_writer_line(std::string_view line);

}  // namespace varnok
