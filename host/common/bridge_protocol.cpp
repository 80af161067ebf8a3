/*
 * Turns the text a page posts into a typed call, and turns answers and events back into scripts
 * for the page. A message passes strict JSON parsing, then its `id`, its `op`, a table lookup that
 * picks an argument parser, and that parser's own checks; the first failure ends the path with a
 * refusal. Refusals carry the id once it has been read. Argument parsers share a few field readers
 * and return plain reasons, which the entry point prefixes with the operation's name.
 */
#include "host/common/bridge_protocol.h"

#include <functional>
#include <map>

#include "host/common/page_address.h"

namespace varnok::host {
namespace {

using Parsed = tl::expected<BridgeCall, std::string>;
using ArgsParser = std::function<Parsed(const Json& args)>;

// Built by appending: GCC 12's -Wrestrict misfires on "literal" + std::string temporaries at -O3.
std::string must_be(const char* key, const char* what) {
  std::string message = "`";
  message.append(key).append("` must be ").append(what);
  return message;
}

// Null counts as a wrong type here, so a required field sent as null fails just like a missing
// one.
tl::expected<std::string, std::string> string_field(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string())
    return tl::unexpected(must_be(key, "a string"));
  return found->get<std::string>();
}

// A missing or null option takes its default.
tl::expected<std::string, std::string> optional_string_field(const Json& args, const char* key,
                                                             std::string fallback) {
  // The fallback covers absence, not mistakes: a `title` of 5 still fails with "`title` must be a
  // string".
  const auto found = args.find(key);
  if (found == args.end() || found->is_null())
    return fallback;
  return string_field(args, key);
}

// Integers and fractions both pass, and zero or negative values are not refused here, so a caller
// cannot take the range for granted.
tl::expected<double, std::string> number_field(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_number())
    return tl::unexpected(must_be(key, "a number"));
  return found->get<double>();
}

// For operations without arguments: members the page sends anyway are ignored, not refused.
template <typename Call>
Parsed no_args(const Json&) {
  return Call{};
}

Parsed parse_invoke(const Json& args) {
  auto command = string_field(args, "command");
  if (!command)
    return tl::unexpected(command.error());
  // This is the `args` nested inside the request's own `args`. Absent or null becomes an empty
  // string, while an empty object becomes "{}", so the two stay distinguishable.
  const auto found = args.find("args");
  const bool none = found == args.end() || found->is_null();
  return InvokeCall{std::move(*command), none ? std::string() : dump_json_text(*found)};
}

Parsed parse_set_title(const Json& args) {
  return string_field(args, "title").map([](std::string title) -> BridgeCall {
    return SetTitleCall{std::move(title)};
  });
}

Parsed parse_set_size(const Json& args) {
  const auto width = number_field(args, "width");
  const auto height = number_field(args, "height");
  if (!width)
    return tl::unexpected(width.error());
  if (!height)
    return tl::unexpected(height.error());
  return SetSizeCall{*width, *height};
}

Parsed parse_confirm(const Json& args) {
  auto message = string_field(args, "message");
  auto title = optional_string_field(args, "title", "Varnok Flasher");
  auto kind = optional_string_field(args, "kind", "info");
  auto ok_label = optional_string_field(args, "okLabel", "OK");
  auto cancel_label = optional_string_field(args, "cancelLabel", "Cancel");
  // All five must hold a value before the dereferences below. When several are wrong, the first in
  // this list is the one reported. The text of `kind` is not checked; the GTK dialog shows an
  // unknown kind as information.
  for (const auto* field : {&message, &title, &kind, &ok_label, &cancel_label}) {
    if (!*field)
      return tl::unexpected(field->error());
  }
  return ConfirmCall{*message, *title, *kind, *ok_label, *cancel_label};
}

tl::expected<FileFilter, std::string> parse_filter(const Json& filter) {
  // Checking for an object first gives a filter sent as "img" the fitting message instead of a
  // complaint about its `name`.
  auto name = filter.is_object() ? string_field(filter, "name")
                                 : tl::unexpected<std::string>("a filter must be an object");
  if (!name)
    return tl::unexpected(name.error());
  const auto extensions = filter.find("extensions");
  if (extensions == filter.end() || !extensions->is_array())
    return tl::unexpected<std::string>("`extensions` must be an array of strings");
  FileFilter parsed{std::move(*name), {}};
  // One bad entry refuses the whole filter: ["img", ""] fails rather than shrinking to ["img"]. An
  // empty array passes.
  for (const Json& extension : *extensions) {
    if (!extension.is_string() || extension.get<std::string>().empty())
      return tl::unexpected<std::string>("`extensions` must be an array of strings");
    parsed.extensions.push_back(extension.get<std::string>());
  }
  return parsed;
}

Parsed parse_open_file(const Json& args) {
  const auto multiple = args.find("multiple");
  if (multiple != args.end() && !multiple->is_null() && !multiple->is_boolean())
    return tl::unexpected<std::string>("`multiple` must be a boolean");
  // The answer is one path or none, so a multiple selection cannot be answered.
  if (multiple != args.end() && multiple->is_boolean() && multiple->get<bool>())
    return tl::unexpected<std::string>("selecting several files is not supported");
  OpenFileCall call;
  const auto filters = args.find("filters");
  // No filters is a valid request, answered with an empty list; a single malformed filter further
  // down fails the whole call.
  if (filters == args.end() || filters->is_null())
    return call;
  if (!filters->is_array())
    return tl::unexpected<std::string>("`filters` must be an array");
  for (const Json& filter : *filters) {
    auto parsed = parse_filter(filter);
    if (!parsed)
      return tl::unexpected(parsed.error());
    call.filters.push_back(std::move(*parsed));
  }
  return call;
}

template <typename Call>
Parsed parse_message(const Json& args) {
  return string_field(args, "message").map([](std::string message) -> BridgeCall {
    return Call{std::move(message)};
  });
}

Parsed parse_open_link(const Json& args) {
  auto url = string_field(args, "url");
  if (!url)
    return tl::unexpected(url.error());
  if (!is_openable_link(*url))
    return tl::unexpected<std::string>("only http, https, mailto and tel links are opened");
  return OpenLinkCall{std::move(*url)};
}

// Built on the first call and shared afterwards. Returning a reference matters: the lookup
// compares an iterator from one call with `end()` from another, which is valid only on the same
// map. A name missing here is refused as not permitted.
const std::map<std::string, ArgsParser, std::less<>>& operations() {
  static const std::map<std::string, ArgsParser, std::less<>> table = {
      {"invoke", parse_invoke},
      {"appVersion", no_args<AppVersionCall>},
      {"setTitle", parse_set_title},
      {"innerSize", no_args<InnerSizeCall>},
      {"outerSize", no_args<OuterSizeCall>},
      {"scaleFactor", no_args<ScaleFactorCall>},
      {"currentMonitor", no_args<CurrentMonitorCall>},
      {"setSize", parse_set_size},
      {"confirm", parse_confirm},
      {"openFile", parse_open_file},
      {"messageBox", parse_message<MessageBoxCall>},
      {"askBox", parse_message<AskBoxCall>},
      {"openLink", parse_open_link},
  };
  return table;
}

std::optional<std::int64_t> request_id(const Json& message) {
  const auto id = message.find("id");
  // 7 is accepted; 7.0 and "7" are not.
  if (id == message.end() || !id->is_number_integer())
    return std::nullopt;
  return id->get<std::int64_t>();
}

}  // namespace

tl::expected<BridgeRequest, BridgeRefusal> parse_bridge_request(std::string_view text) {
  const Decoded<Json> message = parse_json_strict(text);
  if (!message || !message->is_object())
    return tl::unexpected(BridgeRefusal{std::nullopt, "the request is not a JSON object"});
  const std::optional<std::int64_t> id = request_id(*message);
  if (!id)
    return tl::unexpected(BridgeRefusal{std::nullopt, "the request has no integer `id`"});
  const auto op = message->find("op");
  if (op == message->end() || !op->is_string())
    return tl::unexpected(BridgeRefusal{id, "the request names no operation"});
  const std::string name = op->get<std::string>();
  const auto parser = operations().find(name);
  if (parser == operations().end())
    return tl::unexpected(BridgeRefusal{id, "operation `" + name + "` is not permitted"});
  const auto args = message->find("args");
  // A named local, because `arguments` is a reference that must stay valid until the parser has
  // run. With `args` missing, "setTitle" therefore sees an empty object and is refused for its
  // `title`.
  const Json no_arguments = Json::object();
  const Json& arguments = (args == message->end() || args->is_null()) ? no_arguments : *args;
  if (!arguments.is_object())
    return tl::unexpected(BridgeRefusal{id, "invalid arguments for `" + name + "`"});
  Parsed call = parser->second(arguments);
  if (!call)
    return tl::unexpected(
        BridgeRefusal{id, "invalid arguments for `" + name + "`: " + call.error()});
  return BridgeRequest{*id, std::move(*call)};
}

std::string reply_script(std::int64_t id, const CommandAnswer& answer) {
  // Success and error values are both written as JSON, so quotes inside an error cannot end the
  // script's argument early. Id 7 answered with true ends in `reply(7,true,true);`. The leading
  // `&&` makes the script do nothing while the page has no receiver.
  const bool ok = answer.has_value();
  const std::string value = ok ? dump_json_text(*answer) : dump_json_text(Json(answer.error()));
  return "window.__varnokHostReceive&&window.__varnokHostReceive.reply(" + std::to_string(id) +
         "," + (ok ? "true" : "false") + "," + value + ");";
}

std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
  // The `false` makes bad input come back as a discarded value instead of an exception. The script
  // gets the payload re-serialized from the parsed value, not the caller's raw text.
  const Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded())
    return std::nullopt;
  return "window.__varnokHostReceive&&window.__varnokHostReceive.event(" +
         dump_json_text(Json(std::string(event))) + "," + dump_json_text(payload) + ");";
}

}  // namespace varnok::host
