/*
 * Checks how request text from the page becomes a typed call or a refusal, and how answers and
 * events become scripts for the page. A refusal must carry the exact message and, once it could be
 * read, the request's id. An accepted request holds a variant, from which std::get picks the
 * expected call and throws if parsing chose another. The script tests run the other way, from
 * values to the exact JavaScript text.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "host/common/bridge_protocol.h"

namespace varnok::host {
namespace {

// The id is empty when no integer id could be read, as with broken JSON or the text "7"; once it
// is read, later refusals must hand it back.
struct RefusedCase {
  const char* request;
  std::optional<std::int64_t> id;
  const char* message;
};

// Listed by the request it refuses rather than by its raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.request;
}

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, IsRefusedWithItsReason) {
  const auto parsed = parse_bridge_request(GetParam().request);
  // Stops here on an accepted request, because error() may only be read when there is no value.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().id, GetParam().id);
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// The cases also fix which complaint wins. An integer id comes before the operation: "id": "7" is
// refused for its id although appVersion is a valid operation, while {"id": 3} is refused with id
// 3 for naming none. A repeated key makes the whole text unusable instead of letting the last
// value win, so even the id is not reported. An operation that takes no arguments still refuses an
// array in their place.
INSTANTIATE_TEST_SUITE_P(
    BridgeProtocol, RefusedRequest,
    ::testing::Values(
        RefusedCase{"not json", std::nullopt, "the request is not a JSON object"},
        RefusedCase{R"([1, "invoke"])", std::nullopt, "the request is not a JSON object"},
        RefusedCase{R"({"id": "7", "op": "appVersion"})", std::nullopt,
                    "the request has no integer `id`"},
        RefusedCase{R"({"id": 1, "id": 2, "op": "appVersion"})", std::nullopt,
                    "the request is not a JSON object"},
        RefusedCase{R"({"id": 3})", 3, "the request names no operation"},
        // Window operations the page is not granted.
        RefusedCase{R"({"id": 4, "op": "close"})", 4, "operation `close` is not permitted"},
        RefusedCase{R"({"id": 5, "op": "setPosition", "args": {"x": 0}})", 5,
                    "operation `setPosition` is not permitted"},
        RefusedCase{R"({"id": 6, "op": "setTitle", "args": {"title": 3}})", 6,
                    "invalid arguments for `setTitle`: `title` must be a string"},
        RefusedCase{R"({"id": 7, "op": "setSize", "args": {"width": 500}})", 7,
                    "invalid arguments for `setSize`: `height` must be a number"},
        RefusedCase{R"({"id": 8, "op": "invoke", "args": {"args": {}}})", 8,
                    "invalid arguments for `invoke`: `command` must be a string"},
        RefusedCase{R"({"id": 9, "op": "openLink", "args": {"url": "file:///etc/passwd"}})", 9,
                    "invalid arguments for `openLink`: only http, https, mailto and tel links "
                    "are opened"},
        RefusedCase{R"({"id": 10, "op": "openFile", "args": {"multiple": true}})", 10,
                    "invalid arguments for `openFile`: selecting several files is not supported"},
        RefusedCase{R"({"id": 11, "op": "openFile", "args": {"filters": [{"name": "x"}]}})", 11,
                    "invalid arguments for `openFile`: `extensions` must be an array of strings"},
        RefusedCase{R"({"id": 12, "op": "confirm", "args": {"title": "t"}})", 12,
                    "invalid arguments for `confirm`: `message` must be a string"},
        RefusedCase{R"({"id": 13, "op": "appVersion", "args": [1]})", 13,
                    "invalid arguments for `appVersion`"}));

TEST(BridgeProtocol, InvokePassesTheArgumentObjectOnAsText) {
  const auto with_args = parse_bridge_request(
      R"({"id": 1, "op": "invoke", "args": {"command": "start_flash", "args": {"request": {"ssid": "x"}}}})");
  ASSERT_TRUE(with_args.has_value());
  const auto& call = std::get<InvokeCall>(with_args->call);
  EXPECT_EQ(call.command, "start_flash");
  // Both sides are parsed before comparing, so spacing in the forwarded text does not matter, only
  // its content.
  EXPECT_EQ(parse_json_strict(call.args_json).value(), Json::parse(R"({"request":{"ssid":"x"}})"));

  // undefined arguments do not survive JSON.stringify, and null means none as well.
  for (const char* request :
       {R"({"id": 2, "op": "invoke", "args": {"command": "cancel_flash"}})",
        R"({"id": 2, "op": "invoke", "args": {"command": "cancel_flash", "args": null}})"}) {
    const auto without = parse_bridge_request(request);
    ASSERT_TRUE(without.has_value()) << request;
    EXPECT_EQ(std::get<InvokeCall>(without->call).args_json, "");
  }
}

TEST(BridgeProtocol, ConfirmTakesThePagesLabelsAndDefaultsTheRest) {
  const auto full = parse_bridge_request(
      R"({"id": 1, "op": "confirm", "args": {"message": "Erase?", "title": "Flash", "kind": "warning", "okLabel": "Erase", "cancelLabel": "Keep"}})");
  ASSERT_TRUE(full.has_value());
  const auto& call = std::get<ConfirmCall>(full->call);
  EXPECT_EQ(call.message, "Erase?");
  EXPECT_EQ(call.title, "Flash");
  EXPECT_EQ(call.kind, "warning");
  EXPECT_EQ(call.ok_label, "Erase");
  EXPECT_EQ(call.cancel_label, "Keep");

  // The title is null and the labels are absent; both ways of leaving a value out must lead to the
  // default.
  const auto bare = parse_bridge_request(
      R"({"id": 2, "op": "confirm", "args": {"message": "Sure?", "title": null}})");
  ASSERT_TRUE(bare.has_value());
  const auto& defaults = std::get<ConfirmCall>(bare->call);
  EXPECT_EQ(defaults.title, "Varnok Flasher");
  EXPECT_EQ(defaults.ok_label, "OK");
  EXPECT_EQ(defaults.cancel_label, "Cancel");
}

TEST(BridgeProtocol, OpenFileReadsItsFilters) {
  const auto parsed = parse_bridge_request(
      R"({"id": 1, "op": "openFile", "args": {"multiple": false, "filters": [{"name": "Images", "extensions": ["img", "gz", "zip"]}]}})");
  ASSERT_TRUE(parsed.has_value());
  // An explicit "multiple": false is accepted, whereas true is among the refused cases; the
  // extensions must keep the page's order.
  const auto& call = std::get<OpenFileCall>(parsed->call);
  ASSERT_EQ(call.filters.size(), 1u);
  EXPECT_EQ(call.filters[0].name, "Images");
  EXPECT_EQ(call.filters[0].extensions, (std::vector<std::string>{"img", "gz", "zip"}));
}

// A value gives reply(id,true,...) and an unexpected error gives reply(id,false,...), so the
// second argument tells the page how to read the third.
TEST(BridgeProtocol, ScriptsCarryAnswersAndEventsAsJson) {
  EXPECT_EQ(
      reply_script(4, Json{{"hotspotMode", true}}),
      R"(window.__varnokHostReceive&&window.__varnokHostReceive.reply(4,true,{"hotspotMode":true});)");
  // A failure's text is data, never code: quotes and script endings stay inside the string.
  EXPECT_EQ(
      reply_script(5, tl::unexpected<std::string>("bad \"name\"</script>")),
      R"(window.__varnokHostReceive&&window.__varnokHostReceive.reply(5,false,"bad \"name\"</script>");)");
  // The event's payload arrives as JSON text and is parsed and written again, not pasted in:
  // {"percent": 2} comes out as {"percent":2}. Text that does not parse therefore yields no script
  // at all.
  EXPECT_EQ(
      event_script("flash-progress", R"({"percent": 2})").value(),
      R"(window.__varnokHostReceive&&window.__varnokHostReceive.event("flash-progress",{"percent":2});)");
  EXPECT_FALSE(event_script("flash-progress", "{not json").has_value());
}

// The byte 0xFF occurs in no valid UTF-8 text. It must come out as U+FFFD, the three bytes EF BF
// BD, so that the page still gets its answer when an error message holds bytes in another
// encoding.
TEST(BridgeProtocol, InvalidUtf8InAnAnswerIsReplacedNotThrown) {
  const std::string script = reply_script(1, tl::unexpected<std::string>("disk \xff"));
  EXPECT_NE(script.find("disk \xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace varnok::host
