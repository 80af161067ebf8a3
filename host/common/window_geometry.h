#pragma once

#include <optional>

namespace varnok::host {

struct LogicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

inline constexpr LogicalSize kInitialInnerSize{600, 660};
inline constexpr LogicalSize kMinimumInnerSize{420, 520};

// The inner size the window opens with: the usual size, limited to the monitor's work area
// without margin, but never below the minimum the form needs.
LogicalSize initial_inner_size(std::optional<LogicalSize> work_area);

// The inner size a page request asks for, kept at or above the minimum. Fails for sizes that are
// not positive finite numbers or are absurdly large.
std::optional<LogicalSize> requested_inner_size(double width, double height);

}  // namespace varnok::host
