#include "core/wifi/wifi_source.h"

namespace varnok {

AppError wifi_api_failure(std::string call, std::string_view system_text, std::uint32_t code) {
  std::string detail(system_text);
  detail += " (code " + std::to_string(code) + ")";
  return AppError::command_failed(std::move(call), std::move(detail));
}

}  // namespace varnok
