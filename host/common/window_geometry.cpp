/*
 * Computes the window's inner size, both at opening and on request, by clamping width and height
 * separately.
 */
#include "host/common/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace varnok::host {
namespace {

// Far beyond any monitor; keeps the conversion to int well defined.
constexpr double kLargestSide = 1 << 16;

}  // namespace

LogicalSize initial_inner_size(std::optional<LogicalSize> work_area) {
  LogicalSize size = kInitialInnerSize;
  if (work_area) {
    size.width = std::min(size.width, work_area->width);
    size.height = std::min(size.height, work_area->height);
  }
  // The minimum is applied last and so wins over the monitor: a 500 by 400 work area gives 500 by
  // 520.
  size.width = std::max(size.width, kMinimumInnerSize.width);
  size.height = std::max(size.height, kMinimumInnerSize.height);
  return size;
}

std::optional<LogicalSize> requested_inner_size(double width, double height) {
  const auto valid = [](double side) {
    return std::isfinite(side) && side > 0 && side <= kLargestSide;
  };
  // Checked before rounding, because lround has no defined result for values out of range.
  if (!valid(width) || !valid(height))
    return std::nullopt;
  return LogicalSize{std::max(static_cast<int>(std::lround(width)), kMinimumInnerSize.width),
                     std::max(static_cast<int>(std::lround(height)), kMinimumInnerSize.height)};
}

}  // namespace varnok::host
