#include "platform/linux/linux_os_error.h"

#include <string>
#include <system_error>

namespace varnok {

AppError linux_os_error(std::string_view what, int code) {
  const IoKind kind = IoError::from_errno(code).kind();
  std::string description(what);
  description += ": ";
  description += std::generic_category().message(code);
  return AppError::io(IoError::from_os(code, kind, std::move(description)));
}

}  // namespace varnok
