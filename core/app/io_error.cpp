/*
 * Builds IoError values from the operating system, from errno or from the program's own text. The
 * constructor is private, so outside code gets its errors from these factories. from_errno goes
 * through from_os, and end_of_data through custom.
 */
#include "core/app/io_error.h"

#include <system_error>

namespace varnok {
namespace {

// Compares through std::errc rather than raw numbers, because errno values differ between
// platforms. A code that matches none of the cases becomes Other.
IoKind kind_of_errno(int code) {
  const std::error_condition condition = std::generic_category().default_error_condition(code);
  if (condition == std::errc::interrupted)
    return IoKind::Interrupted;
  if (condition == std::errc::timed_out)
    return IoKind::TimedOut;
  if (condition == std::errc::connection_reset)
    return IoKind::ConnectionReset;
  if (condition == std::errc::connection_aborted)
    return IoKind::ConnectionAborted;
  if (condition == std::errc::broken_pipe)
    return IoKind::BrokenPipe;
  // Some platforms give these two names one value and others two, so both are tested.
  if (condition == std::errc::not_supported || condition == std::errc::operation_not_supported) {
    return IoKind::Unsupported;
  }
  return IoKind::Other;
}

}  // namespace

IoError IoError::from_os(int code, IoKind kind, std::string description) {
  description += " (os error " + std::to_string(code) + ")";
  return IoError(kind, code, std::move(description));
}

IoError IoError::from_errno(int code) {
  return from_os(code, kind_of_errno(code), std::generic_category().message(code));
}

IoError IoError::custom(IoKind kind, std::string text) {
  return IoError(kind, std::nullopt, std::move(text));
}

// Kind and code are carried over, so callers can still branch on the kind after context is added.
IoError IoError::in_context(std::string_view context) const {
  return IoError(kind_, os_code_, std::string(context) + ": " + text_);
}

IoError IoError::end_of_data() {
  return custom(IoKind::EndOfData, "failed to fill whole buffer");
}

}  // namespace varnok
