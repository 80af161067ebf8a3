/*
 * Turns a std::error_code into an IoError that keeps its number and message and adds a coarse
 * kind.
 */
#include "core/image/system_io_error.h"

namespace varnok {
namespace {

IoKind kind_of(const std::error_code& code) {
  // The portable condition lets system-specific codes match the std::errc values; whatever matches
  // none of them becomes Other.
  const std::error_condition condition = code.default_error_condition();
  if (condition == std::errc::interrupted)
    return IoKind::Interrupted;
  if (condition == std::errc::timed_out)
    return IoKind::TimedOut;
  if (condition == std::errc::not_supported || condition == std::errc::operation_not_supported)
    return IoKind::Unsupported;
  return IoKind::Other;
}

}  // namespace

IoError system_io_error(const std::error_code& code) {
  return IoError::from_os(code.value(), kind_of(code), code.message());
}

}  // namespace varnok
