/*
 * Runs the Wi-Fi listing command from its name to the JSON or error text it answers. Each test
 * gives a scripted source to a helper, which wires scan_wifi_networks into a real
 * CommandDispatcher and waits for the reply. The source stands in for the adapters, so merging,
 * JSON output and error text are what is tested.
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
  explicit ScriptedWifiSource(Result<std::vector<AdapterNetworks>> answer)
      : answer_(std::move(answer)) {}
  Result<std::vector<AdapterNetworks>> read_adapter_networks() override { return answer_; }

 private:
  Result<std::vector<AdapterNetworks>> answer_;
};

CommandAnswer list_wifi_networks(WifiSource& source) {
  SharedState shared;
  testing::RecordingEventSink events;
  WorkerPool workers;
  CommandBodies bodies;
  bodies.list_wifi_networks = [&source] { return scan_wifi_networks(source); };
  // Only the one command body is set, so this dispatcher is fit for "list_wifi_networks" alone.
  CommandDispatcher dispatcher({bodies, shared, events, workers, {}, [](int) {}});
  std::promise<CommandAnswer> answer;
  dispatcher.dispatch("list_wifi_networks", "",
                      [&answer](CommandAnswer reply) { answer.set_value(std::move(reply)); });
  // Blocks until the reply arrives, which keeps the locals that the callback and the body refer to
  // alive until then. A reply set before get_future() is not lost, since the promise holds it.
  return answer.get_future().get();
}

TEST(WifiScanTest, AnswersTheMergedNetworksWithoutConnectedNetwork) {
  // Home is seen at 40 and 90 and keeps the stronger, 90 / 2 - 100 = -55; Cafe's 100 gives -50 and
  // comes first. The nameless network at 99 is left out.
  ScriptedWifiSource source(
      std::vector<AdapterNetworks>{{{"Home", 40}, {"", 99}}, {{"Home", 90}, {"Cafe", 100}}});
  const CommandAnswer answer = list_wifi_networks(source);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      answer->dump(),
      R"({"networks":[{"ssid":"Cafe","signalDbm":-50,"bssid":null,"bandGhz":null},)"
      R"({"ssid":"Home","signalDbm":-55,"bssid":null,"bandGhz":null}],"connectedSsid":null})");
}

TEST(WifiScanTest, NoAdapterIsAnEmptyList) {
  ScriptedWifiSource source(std::vector<AdapterNetworks>{});
  const CommandAnswer answer = list_wifi_networks(source);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"networks":[],"connectedSsid":null})");
}

TEST(WifiScanTest, ASystemCallFailureReachesThePageAsItsMessage) {
  // The error code shows up twice in the expected text, once as "(os error 5)" and once as "(code
  // 5)".
  ScriptedWifiSource source(fail(wifi_api_failure(
      "WlanEnumInterfaces", IoError::from_os(5, IoKind::Other, "Access is denied."))));
  const CommandAnswer answer = list_wifi_networks(source);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Failed to run `WlanEnumInterfaces`: Access is denied. (os error 5) (code 5)");
}

}  // namespace
}  // namespace varnok
