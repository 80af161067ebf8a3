/*
 * Builds and reads the one-line JSON messages exchanged with the card writer. parse_writer_request
 * checks a request line's raw bytes, then its JSON, then its shape, and answers the first failure
 * with a reason; writer_request_targets lists the devices an accepted request names. In the other
 * direction, events, results and errors are each built as one object, and parse_writer_line sorts
 * a received line into event, answer or noise without reporting why a line was not understood.
 */
#include "core/app/writer_protocol.h"

#include "core/app/app_error_text.h"
#include "core/app/utf8.h"

namespace varnok {
namespace {

constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

bool is_writer_command(std::string_view command) {
  return command == kWriterFlashCommand || command == kWriterMultiFlashCommand;
}

// Why the line cannot be a request before it is parsed, or nothing.
std::optional<std::string> unreadable_line(std::string_view line) {
  // The length test comes first because it costs nothing, while the later tests scan the whole
  // line and the last one also copies it.
  if (line.size() > kMaxWriterLineBytes)
    return "the request is longer than " + std::to_string(kMaxWriterLineBytes) + " bytes";
  if (line.find('\0') != std::string_view::npos)
    return "the request holds a NUL byte";
  // The conversion changes only invalid sequences, so any difference means bad bytes; a U+FFFD
  // properly encoded in the line compares equal.
  if (to_valid_utf8(line) != line)
    return "the request is not UTF-8 text";
  return std::nullopt;
}

}  // namespace

std::string writer_request_line(std::string_view command, const Json& args) {
  Json request = Json::object();
  request[std::string(kCommandKey)] = std::string(command);
  request[std::string(kArgsKey)] = args;
  // Unlike dump_json_text, this throws on invalid UTF-8, so a path or device name is never
  // silently altered on its way to the writer.
  return request.dump();
}

tl::expected<WriterRequest, std::string> parse_writer_request(std::string_view line) {
  if (std::optional<std::string> why = unreadable_line(line))
    return tl::unexpected(std::move(*why));
  Decoded<Json> parsed = parse_json_strict(line, kMaxWriterRequestDepth);
  if (!parsed)
    return tl::unexpected("the request is not JSON: " + parsed.error());
  // Repeated keys were already refused by the parse, so two entries with both names present leave
  // no room for a third key.
  if (!parsed->is_object() || parsed->size() != 2 || !parsed->contains(kCommandKey) ||
      !parsed->contains(kArgsKey)) {
    return tl::unexpected<std::string>(
        "the request must be an object with exactly the keys `command` and `args`");
  }
  const Json& command = (*parsed)[std::string(kCommandKey)];
  if (!command.is_string() || !is_writer_command(command.get<std::string>())) {
    return tl::unexpected("the card writer carries out only `" + std::string(kWriterFlashCommand) +
                          "` and `" + std::string(kWriterMultiFlashCommand) + "`, not " +
                          command.dump());
  }
  // Moves only the `args` value out; `command` still refers into `parsed`, which must live until
  // the return below has copied it.
  Json args = std::move((*parsed)[std::string(kArgsKey)]);
  if (!args.is_object())
    return tl::unexpected<std::string>("the request's `args` must be an object");
  return WriterRequest{command.get<std::string>(), std::move(args)};
}

// Gathers names from both request shapes without looking at the command. Malformed parts are
// skipped, so targets of [{"device":"a"}, 5, {"device":"b"}] give a and b; the list may be empty
// or hold repeats.
std::vector<std::string> writer_request_targets(const WriterRequest& request) {
  std::vector<std::string> devices;
  const auto inner = request.args.find("request");
  if (inner == request.args.end() || !inner->is_object())
    return devices;
  if (const auto device = inner->find("targetDevice");
      device != inner->end() && device->is_string())
    devices.push_back(device->get<std::string>());
  if (const auto targets = inner->find("targets"); targets != inner->end() && targets->is_array()) {
    for (const Json& target : *targets) {
      if (!target.is_object())
        continue;
      if (const auto device = target.find("device"); device != target.end() && device->is_string())
        devices.push_back(device->get<std::string>());
    }
  }
  return devices;
}

// The payload is spliced in as it stands, so it must already be a JSON object on one line;
// otherwise parse_writer_line cannot read the result as an event.
std::string writer_event_line(std::string_view event, std::string_view payload_json) {
  return R"({"event":)" + dump_json_text(std::string(event)) + R"(,"payload":)" +
         std::string(payload_json) + "}";
}

std::string writer_result_line(const Json& result) {
  return dump_json_text(Json{{"result", result}});
}

std::string writer_error_line(std::string_view message) {
  return dump_json_text(Json{{"error", std::string(message)}});
}

WriterLine parse_writer_line(std::string_view line) {
  const Json parsed = Json::parse(line, nullptr, false);
  // An event line has exactly two keys and an answer exactly one, so a line with both `result` and
  // `error` is noise.
  if (parsed.is_discarded() || !parsed.is_object() ||
      parsed.size() != (parsed.contains("event") ? 2u : 1u))
    return WriterNoise{};
  if (const auto event = parsed.find("event"); event != parsed.end()) {
    const auto payload = parsed.find("payload");
    if (!event->is_string() || payload == parsed.end() || !payload->is_object())
      return WriterNoise{};
    return WriterEvent{event->get<std::string>(), payload->dump()};
  }
  // Any value counts as a result, even null, whereas an `error` must be a string to become a
  // failed answer.
  if (const auto result = parsed.find("result"); result != parsed.end())
    return WriterAnswer{*result};
  if (const auto error = parsed.find("error"); error != parsed.end() && error->is_string())
    return WriterAnswer{fail(app_error_from_message(error->get<std::string>()))};
  return WriterNoise{};
}

}  // namespace varnok
