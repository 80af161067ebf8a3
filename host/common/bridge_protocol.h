#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "core/app/dispatcher.h"

namespace varnok::host {

// What the page may ask of the host: these operations and nothing else.
struct InvokeCall {
  std::string command;
  std::string args_json;  // empty when the page passed no argument object
};
struct AppVersionCall {};
struct SetTitleCall {
  std::string title;
};
struct InnerSizeCall {};
struct OuterSizeCall {};
struct ScaleFactorCall {};
struct CurrentMonitorCall {};
struct SetSizeCall {
  double width = 0;
  double height = 0;
};
struct ConfirmCall {
  std::string message;
  std::string title;
  std::string kind;
  std::string ok_label;
  std::string cancel_label;
};
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct OpenFileCall {
  std::vector<FileFilter> filters;
};
// window.alert and window.confirm.
struct MessageBoxCall {
  std::string message;
};
struct AskBoxCall {
  std::string message;
};
struct OpenLinkCall {
  std::string url;
};

using BridgeCall =
    std::variant<InvokeCall, AppVersionCall, SetTitleCall, InnerSizeCall, OuterSizeCall,
                 ScaleFactorCall, CurrentMonitorCall, SetSizeCall, ConfirmCall, OpenFileCall,
                 MessageBoxCall, AskBoxCall, OpenLinkCall>;

struct BridgeRequest {
  std::int64_t id = 0;
  BridgeCall call;
};

// A request the host will not carry out; answered to `id` when the request named one.
struct BridgeRefusal {
  std::optional<std::int64_t> id;
  std::string message;
};

// Reads one message the page posted: {"id": n, "op": name, "args": {...}}.
tl::expected<BridgeRequest, BridgeRefusal> parse_bridge_request(std::string_view text);

// The script that settles the page's request `id` with `answer`.
std::string reply_script(std::int64_t id, const CommandAnswer& answer);

// The script that hands one event to every listener of the page; none when the payload is not
// JSON.
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

}  // namespace varnok::host
