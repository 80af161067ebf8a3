/*
 * Checks how the nmcli-backed source turns the command's output and exit status into networks per
 * adapter, an empty list or an error. A scripted runner takes the place of the real command, so
 * the tests need neither nmcli nor a wireless device. The splitting and parsing functions are also
 * called directly, for lines that are awkward or malformed.
 */
#include "platform/linux/nmcli_wifi_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "core/wifi/network_merge.h"
#include "platform/linux/nmcli_terse.h"

namespace varnok {
namespace {

// Answers every run with one scripted outcome and keeps what it was asked to run.
class ScriptedRunner final : public CommandRunner {
 public:
  explicit ScriptedRunner(Result<CommandOutput> outcome) : outcome_(std::move(outcome)) {}
  Result<CommandOutput> run(const CommandSpec& spec) override {
    // The spec is copied, so a test can inspect it after the call has returned.
    runs.push_back(spec);
    return outcome_;
  }
  std::vector<CommandSpec> runs;

 private:
  Result<CommandOutput> outcome_;
};

// The listing of a laptop with a built-in and a USB adapter, in nmcli's terse form: hidden
// networks (no SSID, printed empty or as "--"), "Caf\xC3\xA9 Lumi\xC3\xA8re", "x:y\z" (colon and
// backslash in the name),
// "<unknown>", one name with a byte that is not UTF-8, and "Home" seen by both adapters.
constexpr std::string_view kTwoAdapters =
    "486F6D65:42:wlp2s0\n"
    ":77:wlp2s0\n"
    "--:65:wlp2s0\n"
    "436166C3A9204C756D69C3A87265:64:wlp2s0\n"
    "783A795C7A:30:wlp2s0\n"
    "3C756E6B6E6F776E3E:80:wlp2s0\n"
    "486F6D65:90:wlx00c0ca123456\n"
    "4E6574FF:10:wlx00c0ca123456\n";

TEST(NmcliWifiSourceTest, ReadsTheCachedListPerDevice) {
  ScriptedRunner runner(CommandOutput{0, std::string(kTwoAdapters), ""});
  NmcliWifiSource source(runner);
  const Result<AdapterScan> scan = source.read_adapter_networks();
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->notice, std::nullopt);
  const std::vector<AdapterNetworks>& adapters = scan->adapters;
  ASSERT_EQ(adapters.size(), 2u);
  // The hidden entries still count here, six lines for the first device and two for the second;
  // they drop out only in the merge below.
  EXPECT_EQ(adapters[0].size(), 6u);
  EXPECT_EQ(adapters[1].size(), 2u);

  const std::vector<WifiNetwork> merged = merge_scanned_networks(adapters);
  std::vector<std::pair<std::string, std::int32_t>> listed;
  for (const WifiNetwork& network : merged)
    listed.emplace_back(network.ssid, network.signal_dbm.value());
  // Strongest first, with dBm worked out as percent / 2 - 100. Home is seen at 42 and 90 and keeps
  // the better one: 90 / 2 - 100 = -55. The empty name, "--" and "<unknown>" are gone, and the
  // byte FF has become the replacement character EF BF BD.
  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"Home", -55},
      {"Caf\xC3\xA9 Lumi\xC3\xA8re", -68},
      {"x:y\\z", -85},
      {"Net\xEF\xBF\xBD", -95},
  };
  EXPECT_EQ(listed, expected);

  ASSERT_EQ(runner.runs.size(), 1u);
  const CommandSpec& spec = runner.runs[0];
  EXPECT_EQ(spec.program, "nmcli");
  const std::vector<std::string>& args = spec.arguments;
  // "--rescan no" makes nmcli answer from the list it already has instead of starting a scan and
  // waiting for it.
  const auto rescan = std::find(args.begin(), args.end(), "--rescan");
  ASSERT_NE(rescan, args.end());
  // Guards the dereference below in case the option is the last argument.
  ASSERT_NE(rescan + 1, args.end());
  EXPECT_EQ(*(rescan + 1), "no");
}

TEST(NmcliWifiSourceTest, SplitsTerseLinesAtUnescapedColons) {
  // A backslash makes the next character literal, and an empty field is kept, even at the end: the
  // third line splits into back\slash, a lone colon and an empty string.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a:b:c", {"a", "b", "c"}},
      {R"(AA\:BB\:CC:70:wlan0)", {"AA:BB:CC", "70", "wlan0"}},
      {R"(back\\slash:\::)", {"back\\slash", ":", ""}},
      {":", {"", ""}},
      {"Caf\xC3\xA9:1", {"Caf\xC3\xA9", "1"}},
  };
  for (const auto& [line, fields] : cases)
    EXPECT_EQ(split_nmcli_terse_line(line), fields) << line;
}

TEST(NmcliWifiSourceTest, OutputItCannotReadIsAnError) {
  // In order: a missing field, an odd number of hex digits, characters that are not hex, a signal
  // that is not a number, a negative signal, and one field too many.
  for (std::string_view output :
       {"486F6D65:42\n", "486F6D6:42:wlan0\n", "48ZZ:42:wlan0\n", "486F6D65:high:wlan0\n",
        "486F6D65:-1:wlan0\n", "486F6D65:42:wlan0:extra\n"}) {
    const auto parsed = parse_nmcli_wifi_list(output);
    ASSERT_FALSE(parsed) << output;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::OutputParse);
  }
  // The message quotes the offending line without its newline.
  const auto parsed = parse_nmcli_wifi_list("48ZZ:42:wlan0\n");
  EXPECT_EQ(parsed.error().message(),
            "Could not parse system output: unexpected nmcli output line: 48ZZ:42:wlan0");
}

TEST(NmcliWifiSourceTest, MachinesWithoutWifiAnswerAnEmptyList) {
  // Exit codes 8 and 10 count as having no networks, as do a missing program and output that is
  // empty or just a blank line.
  const std::vector<Result<CommandOutput>> outcomes = {
      fail(AppError::io(IoError::from_errno(ENOENT))),  // nmcli is not installed
      CommandOutput{8, "", "Error: NetworkManager is not running.\n"},
      CommandOutput{10, "", "Error: No Wi-Fi device found.\n"},
      CommandOutput{0, "", ""},  // NetworkManager without a Wi-Fi device
      CommandOutput{0, "\n", ""},
  };
  for (const Result<CommandOutput>& outcome : outcomes) {
    ScriptedRunner runner(outcome);
    const auto scan = NmcliWifiSource(runner).read_adapter_networks();
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_TRUE(scan->adapters.empty());
    EXPECT_EQ(scan->notice, std::nullopt);
  }
}

TEST(NmcliWifiSourceTest, OtherFailuresAreReported) {
  struct Case {
    Result<CommandOutput> outcome;
    std::string message;
  };
  // The error output comes first, then whatever was printed normally, each trimmed and joined with
  // "; ". Output of blanks alone counts as no details. EACCES is reported, unlike the ENOENT of a
  // program that is not installed.
  const std::vector<Case> cases = {
      {CommandOutput{1, "partial\n", "Error: Could not create NMClient object.\n"},
       "Failed to run `nmcli`: Error: Could not create NMClient object.; partial"},
      {CommandOutput{2, "", "Error: invalid field 'SSID-HEX'.\n"},
       "Failed to run `nmcli`: Error: invalid field 'SSID-HEX'."},
      {CommandOutput{1, " \n", ""}, "Failed to run `nmcli`: command failed without details"},
      {fail(AppError::io(IoError::from_errno(EACCES))),
       "I/O error: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner(c.outcome);
    const auto adapters = NmcliWifiSource(runner).read_adapter_networks();
    ASSERT_FALSE(adapters);
    EXPECT_EQ(adapters.error().message(), c.message);
  }
}

}  // namespace
}  // namespace varnok
