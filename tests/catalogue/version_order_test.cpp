/*
 * Checks the number a version name is ranked by and the order of a list sorted with it. A name
 * that does not have the expected form has no rank and sorts after those that do. The rank cases
 * pin the arithmetic, and the order cases show its effect on whole lists.
 */
#include "core/catalogue/version_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok {
namespace {

// Wraps bare names in RemoteVersion entries, sorts them and unwraps them again, so the cases can
// compare plain names.
std::vector<std::string> ordered(std::vector<std::string> names) {
  std::vector<RemoteVersion> versions;
  for (std::string& name : names)
    versions.push_back({std::move(name), "https://h/i.img", false});
  order_versions(versions);
  std::vector<std::string> result;
  for (const RemoteVersion& version : versions)
    result.push_back(version.version_name);
  return result;
}

TEST(VersionOrderTest, RanksReleasesAndPreReleases) {
  struct Case {
    std::string name;
    std::optional<double> rank;
  };
  // The rank is major * 1,000,000 + minor * 1,000 + patch, and a release candidate n takes off 1 /
  // (n + 1): rc1 loses 0.5 and rc2 a third, so rc2 ranks higher. Only the first word counts, and
  // only a lower-case "v" may precede it. Parts are not limited to 999, so 1.1000.0 ranks the same
  // as 2.0.0.
  const Case cases[] = {
      {"1.2.3", 1'002'003},
      {"v1.2.3", 1'002'003},
      {"  1.2.3 beta build", 1'002'003},
      {"1.2.3-rc1", 1'002'003 - 0.5},
      {"1.2.3-rc2", 1'002'003 - 1.0 / 3},
      {"1.2.3-rc1.5", 1'002'003 - 1.0 / 2.5},
      {"1.1000.0", 2'000'000},
      {"0.0.0-rc0", -1.0},  // below every release, 0.0.0 included
      {"1.2.3-beta", std::nullopt},
      {"1.2.3-rc1a", std::nullopt},
      {"1.2", std::nullopt},
      {"1.10", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_rank(c.name), c.rank) << "'" << c.name << "'";
  }
}

TEST(VersionOrderTest, OrdersNewestFirstThenUnrankedByFallingName) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(ordered({"0.9.0", "1.10.0", "1.2.0", "1.9.3"}),
            (Names{"1.10.0", "1.9.3", "1.2.0", "0.9.0"}));
  EXPECT_EQ(ordered({"1.2.3", "1.2.3-rc1", "1.2.3-rc2"}),
            (Names{"1.2.3", "1.2.3-rc2", "1.2.3-rc1"}));
  // Unranked names after every ranked one, in falling ASCII-lower-case order.
  EXPECT_EQ(ordered({"1.2", "1.2.3-beta", "1.2.3.4", "0.0.1", "V1.2.3", "alpha"}),
            (Names{"0.0.1", "V1.2.3", "alpha", "1.2.3.4", "1.2.3-beta", "1.2"}));
  // Equal ranks keep the incoming (byte) order of names.
  EXPECT_EQ(ordered({"2.0.0", "v2.0.0", "1.1000.0"}), (Names{"2.0.0", "v2.0.0", "1.1000.0"}));
}

}  // namespace
}  // namespace varnok
