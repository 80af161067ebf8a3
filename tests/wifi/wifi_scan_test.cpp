/*
 * Runs the list_wifi_networks command through the real dispatcher, with a scripted source in place
 * of the system's adapters, and checks the exact answer. The source's networks go through
 * scan_wifi_networks, which merges them, and come back as JSON or as an error message.
 */
#include "core/wifi/wifi_scan.h"

#include <gtest/gtest.h>

#include <future>

#include "core/app/dispatcher.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

class ScriptedWifiSource final : public WifiSource {
 public:
  explicit ScriptedWifiSource(Result<AdapterScan> answer) : answer_(std::move(answer)) {}
  Result<AdapterScan> read_adapter_networks() override { return answer_; }

 private:
  Result<AdapterScan> answer_;
};

// Builds a fresh dispatcher for each call, so no state carries over between cases.
CommandAnswer list_wifi_networks(WifiSource& source) {
  SharedState shared;
  testing::RecordingEventSink events;
  WorkerPool workers;
  CommandBodies bodies;
  bodies.list_wifi_networks = [&source] { return scan_wifi_networks(source); };
  CommandDispatcher dispatcher({bodies, shared, events, workers, {}, [](int) {}});
  std::promise<CommandAnswer> answer;
  dispatcher.dispatch("list_wifi_networks", "",
                      [&answer](CommandAnswer reply) { answer.set_value(std::move(reply)); });
  // Blocks until the reply arrives, which keeps the promise and the source, both captured by
  // reference, alive until then. A command that never replied would hang the test here.
  return answer.get_future().get();
}

TEST(WifiScanTest, AnswersTheMergedNetworksWithoutConnectedNetwork) {
  // Home is seen at 40 and 90, and the stronger gives 90 / 2 - 100 = -55. Cafe at 100 gives -50
  // and so comes first. The empty name is left out despite its signal of 99.
  ScriptedWifiSource source(
      AdapterScan{{{{"Home", 40}, {"", 99}}, {{"Home", 90}, {"Cafe", 100}}}, std::nullopt});
  const CommandAnswer answer = list_wifi_networks(source);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"networks":[{"ssid":"Cafe","signalDbm":-50,"bssid":null,"bandGhz":null},)"
            R"({"ssid":"Home","signalDbm":-55,"bssid":null,"bandGhz":null}],)"
            R"("connectedSsid":null,"notice":null})");
}

// Why networks are missing reaches the page beside whatever was listed, with the settings page
// that lifts it when there is one.
TEST(WifiScanTest, TheSourcesNoticeReachesThePageWithTheList) {
  struct Case {
    AdapterScan scan;
    const char* expected;
  };
  // A notice can come with networks or without them, and its link may be absent, which shows as
  // null rather than as a missing key. The empty second adapter adds nothing to the list.
  const Case cases[] = {
      {{{}, std::nullopt}, R"({"networks":[],"connectedSsid":null,"notice":null})"},
      {{{{{"Cafe", 100}}, {}},
        WifiScanNotice{"Allow location access.", "ms-settings:privacy-location"}},
       R"({"networks":[{"ssid":"Cafe","signalDbm":-50,"bssid":null,"bandGhz":null}],)"
       R"("connectedSsid":null,"notice":{"message":"Allow location access.",)"
       R"("settingsLink":"ms-settings:privacy-location"}})"},
      {{{}, WifiScanNotice{"Wi-Fi scanning is not available on this PC", std::nullopt}},
       R"({"networks":[],"connectedSsid":null,"notice":)"
       R"({"message":"Wi-Fi scanning is not available on this PC","settingsLink":null}})"},
  };
  for (const Case& c : cases) {
    ScriptedWifiSource source(c.scan);
    const CommandAnswer answer = list_wifi_networks(source);
    // A notice does not make the command fail, even when the list is empty.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), c.expected);
  }
}

TEST(WifiScanTest, ASystemCallFailureReachesThePageAsItsMessage) {
  ScriptedWifiSource source(fail(wifi_api_failure(
      "WlanEnumInterfaces", IoError::from_os(5, IoKind::Other, "Access is denied."))));
  const CommandAnswer answer = list_wifi_networks(source);
  ASSERT_FALSE(answer);
  // The error is plain text that names the failed call and gives the system's own message with its
  // code.
  EXPECT_EQ(answer.error(),
            "Failed to run `WlanEnumInterfaces`: Access is denied. (os error 5) (code 5)");
}

}  // namespace
}  // namespace varnok
