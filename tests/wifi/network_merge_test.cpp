/*
 * Checks how the scans of several Wi-Fi adapters become one list. Raw name bytes and signal
 * qualities go into merge_scanned_networks, and the tests compare the decoded names, the dBm
 * values and the order that come out. Entries with the same name collapse into one, and names that
 * say nothing are dropped.
 */
#include "core/wifi/network_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace varnok {
namespace {

// U+FFFD in UTF-8, expected wherever the name bytes do not decode.
const std::string kReplacement = "\xEF\xBF\xBD";

// The last two fields stay unset, so comparing whole networks also checks that merging does not
// fill them.
WifiNetwork listed(std::string ssid, std::int32_t dbm) {
  return {std::move(ssid), dbm, std::nullopt, std::nullopt};
}

std::vector<std::string> names(const std::vector<WifiNetwork>& networks) {
  std::vector<std::string> result;
  for (const WifiNetwork& network : networks)
    result.push_back(network.ssid);
  return result;
}

TEST(NetworkMergeTest, OneEntryPerNameWithTheStrongestReading) {
  const std::vector<AdapterNetworks> adapters = {
      {{"Home", 40}, {"Cafe", 90}, {"Cafe", 30}, {"Office", 20}},
      {{"Home", 90}, {"Office", 10}},
  };
  // Home takes 90 from the second adapter over 40 from the first, and Office keeps 20 over 10.
  // Quality 90 gives 90 / 2 - 100 = -55, so Cafe and Home tie and their names decide.
  const std::vector<WifiNetwork> expected = {listed("Cafe", -55), listed("Home", -55),
                                             listed("Office", -90)};
  EXPECT_EQ(merge_scanned_networks(adapters), expected);
}

TEST(NetworkMergeTest, NamesAreCutDecodedAndTrimmed) {
  struct Case {
    std::string ssid_bytes;
    std::string name;
  };
  // Trimming covers Unicode spaces too, here the no-break and the ideographic space. In \xFF\xFE
  // each bad byte gets its own replacement.
  const std::vector<Case> cases = {
      {"  Garden \t", "Garden"},
      {"\xC2\xA0Lobby\xE3\x80\x80", "Lobby"},
      {std::string(32, 'a') + "b", std::string(32, 'a')},
      // The cut at 32 bytes can split a character; its first half becomes one replacement.
      {std::string(31, 'c') + "\xC3\xA9", std::string(31, 'c') + kReplacement},
      {"Caf\xE9", "Caf" + kReplacement},
      {"\xFF\xFE", kReplacement + kReplacement},
      {"\xD0\x9A\xD0\xB0\xD1\x84\xD0\xB5", "\xD0\x9A\xD0\xB0\xD1\x84\xD0\xB5"},
  };
  for (const Case& c : cases) {
    const std::vector<WifiNetwork> merged = merge_scanned_networks({{{c.ssid_bytes, 100}}});
    // ASSERT ends the test here on an empty result, before merged[0] is read.
    ASSERT_EQ(merged.size(), 1u) << c.ssid_bytes;
    EXPECT_EQ(merged[0], listed(c.name, -50));
  }
}

TEST(NetworkMergeTest, HiddenBlankAndPlaceholderNamesAreNotListed) {
  // The whole trimmed name has to match, ignoring case: \" <Redacted> \" is dropped, while
  // \"redacted2\" and the unclosed \"<unknown\" stay.
  const AdapterNetworks adapter = {
      {"", 90},           {"    ", 90},
      {"\t\xC2\xA0", 90}, {"<unknown>", 90},
      {"REDACTED", 90},   {" <Redacted> ", 90},
      {"redacted", 90},   {"<UN\xE2\x84\xAANOWN>", 90},  // with a Kelvin sign for the K
      {"redacted2", 90},  {"<unknown", 90},
  };
  EXPECT_EQ(names(merge_scanned_networks({adapter})),
            (std::vector<std::string>{"<unknown", "redacted2"}));
}

TEST(NetworkMergeTest, QualityConvertsToDbm) {
  // Half the quality, rounded down, minus 100: 51 gives 25 - 100 = -75, the same as 50. Anything
  // above 100 counts as 100, up to the largest value the type holds.
  const std::vector<std::pair<std::uint32_t, std::int32_t>> cases = {
      {0, -100}, {1, -100},  {50, -75},  {51, -75},
      {99, -51}, {100, -50}, {101, -50}, {std::numeric_limits<std::uint32_t>::max(), -50},
  };
  for (const auto& [quality, dbm] : cases) {
    const std::vector<WifiNetwork> merged = merge_scanned_networks({{{"Net", quality}}});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].signal_dbm, dbm) << "quality " << quality;
  }
}

TEST(NetworkMergeTest, StrongestFirstThenByNameIgnoringCase) {
  // -60, -50 and -60 dBm.
  EXPECT_EQ(names(merge_scanned_networks({{{"A", 80}, {"b", 100}, {"C", 80}}})),
            (std::vector<std::string>{"b", "A", "C"}));
}

TEST(NetworkMergeTest, NamesDifferingOnlyInCaseAreSeparateNeighbours) {
  const std::vector<WifiNetwork> ascii =
      merge_scanned_networks({{{"home", 60}, {"Zed", 60}, {"HOME", 60}, {"Alpha", 60}}});
  ASSERT_EQ(ascii.size(), 4u);
  EXPECT_EQ(ascii[0].ssid, "Alpha");
  // Compared as a set because the two names are equal once case is ignored; the test leaves their
  // order open and only requires both to stand between Alpha and Zed.
  EXPECT_EQ((std::set<std::string>{ascii[1].ssid, ascii[2].ssid}),
            (std::set<std::string>{"home", "HOME"}));
  EXPECT_EQ(ascii[3].ssid, "Zed");

  // Upper-case accented letters must fold too, or "\xC3\x89zz" would fall between the two.
  const std::vector<WifiNetwork> accented = merge_scanned_networks(
      {{{"\xC3\x89T\xC3\x89", 60}, {"\xC3\x89zz", 60}, {"\xC3\xA9t\xC3\xA9", 60}}});
  ASSERT_EQ(accented.size(), 3u);
  EXPECT_EQ((std::set<std::string>{accented[0].ssid, accented[1].ssid}),
            (std::set<std::string>{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(accented[2].ssid, "\xC3\x89zz");
}

TEST(NetworkMergeTest, NoAdaptersOrNoNetworksGiveAnEmptyList) {
  EXPECT_TRUE(merge_scanned_networks({}).empty());
  // Two adapters that each saw nothing, as opposed to no adapter at all.
  EXPECT_TRUE(merge_scanned_networks({{}, {}}).empty());
}

}  // namespace
}  // namespace varnok
