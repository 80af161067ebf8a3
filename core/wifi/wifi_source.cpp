/*
 * Turns a failed wireless system call into a command failure, adding the numeric code only when
 * there is one.
 */
#include "core/wifi/wifi_source.h"

#include <optional>

namespace varnok {

AppError wifi_api_failure(std::string call, const IoError& system_error) {
  std::string detail = system_error.text();
  if (const std::optional<int> code = system_error.os_code())
    detail += " (code " + std::to_string(*code) + ")";
  return AppError::command_failed(std::move(call), std::move(detail));
}

}  // namespace varnok
