/*
 * Pins the starting window size derived from an optional work area, and how a requested width and
 * height become an accepted size or a refusal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "host/common/window_geometry.h"

namespace varnok::host {
namespace {

TEST(WindowGeometry, InitialSizeFitsTheWorkAreaButNotBelowTheMinimum) {
  // A work area only ever shrinks the 600 by 660 default: 560 by 1000 cuts the width to 560 and
  // leaves the height at 660.
  const std::pair<std::optional<LogicalSize>, LogicalSize> cases[] = {
      {std::nullopt, {600, 660}},
      {LogicalSize{1920, 1080}, {600, 660}},
      {LogicalSize{1366, 600}, {600, 600}},  // a low monitor: no higher than the work area
      {LogicalSize{560, 1000}, {560, 660}},
      {LogicalSize{400, 480}, {420, 520}},  // smaller than the form can be: the minimum holds
  };
  for (const auto& [work_area, expected] : cases)
    EXPECT_EQ(initial_inner_size(work_area), expected);
}

TEST(WindowGeometry, RequestedSizesAreRoundedAndKeptAboveTheMinimum) {
  EXPECT_EQ(requested_inner_size(700.4, 800.6), (LogicalSize{700, 801}));
  EXPECT_EQ(requested_inner_size(100, 900), (LogicalSize{420, 900}));
  EXPECT_EQ(requested_inner_size(900, 1), (LogicalSize{900, 520}));
  // Values that are no usable length are refused, not clamped, unlike the height of 1 above, which
  // is raised to 520.
  for (const auto& [width, height] :
       {std::pair{0.0, 600.0}, std::pair{-5.0, 600.0},
        std::pair{600.0, std::numeric_limits<double>::infinity()},
        std::pair{std::numeric_limits<double>::quiet_NaN(), 600.0}, std::pair{1e12, 600.0}}) {
    EXPECT_FALSE(requested_inner_size(width, height).has_value()) << width << " x " << height;
  }
}

}  // namespace
}  // namespace varnok::host
