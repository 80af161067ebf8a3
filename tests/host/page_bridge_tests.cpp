/*
 * Runs the shared bridge cases through a real PageBridge and dispatcher, with a recording window
 * and a script list in place of a web view. A message goes in through receive, settle runs the
 * workers and then the main queue, and only then are scripts and window calls compared. Further
 * tests cover event delivery and look-alike origins.
 */
#include <gtest/gtest.h>

#include "host/bridge_cases.h"
#include "host/common/page_bridge.h"
#include "host/common/page_event_sink.h"

namespace varnok::host {
namespace {

using testing::BridgeCase;

constexpr PageOrigin kTestPage{"varnok://app", "varnok://app/index.html"};

// The bridge comes last because it is built from the rig and window above it. Its script callback
// captures this, so the object must stay where it was made.
struct BridgeUnderTest {
  testing::DispatcherRig rig;
  testing::FakeHostWindow window;
  std::vector<std::string> scripts;
  PageBridge bridge{kTestPage, rig.dispatcher, window,
                    PageChannel{[this](const std::string& script) { scripts.push_back(script); },
                                rig.post_to_main()}};
};

class SharedBridgeCase : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(SharedBridgeCase, ThePageReceivesTheAnswer) {
  const BridgeCase& c = GetParam();
  BridgeUnderTest host;
  host.bridge.receive(c.from_page ? "varnok://app/index.html" : "https://varnok.example/",
                      c.message);
  host.rig.settle();
  EXPECT_EQ(host.scripts, c.scripts);
  EXPECT_EQ(host.window.calls, c.window_calls);
  EXPECT_EQ(host.rig.exit_code, c.exit_code);
  // A relaunch ends the process without an answer, so its command still counts as in flight.
  EXPECT_EQ(host.bridge.commands_in_flight(), c.exit_code ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(PageBridge, SharedBridgeCase, ::testing::ValuesIn(testing::bridge_cases()),
                         testing::CaseName());

TEST(PageBridge, EventsReachThePageThroughTheMainThreadUntilItIsGone) {
  BridgeUnderTest host;
  PageEventSink sink(host.rig.post_to_main());
  sink.attach(&host.bridge);
  sink.emit("flash-progress", R"({"percent":40,"phase":"flash"})");
  EXPECT_TRUE(host.scripts.empty()) << "delivered off the main thread";
  host.rig.settle();
  EXPECT_EQ(host.scripts, std::vector<std::string>{testing::kProgressEventScript});

  // After detaching, the posted event still runs but adds no script, so the count stays at one.
  host.bridge.detach();
  sink.emit("flash-progress", R"({"percent":42,"phase":"flash"})");
  host.rig.settle();
  EXPECT_EQ(host.scripts.size(), 1u);
}

TEST(PageBridge, AnOriginThatOnlyStartsLikeThePagesIsAnother) {
  for (const char* source : {"varnok://app.evil/index.html", "varnok://app:8080/index.html",
                             "varnok://application/", "about:blank", ""}) {
    BridgeUnderTest host;
    host.bridge.receive(source, R"({"id":1,"op":"appVersion"})");
    host.rig.settle();
    EXPECT_TRUE(host.scripts.empty()) << source;
  }
}

}  // namespace
}  // namespace varnok::host
