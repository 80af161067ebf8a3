/*
 * Builds the errors for failed system calls by joining the caller's text with the system message
 * for an errno value, and keeps that value in the error. The disk variants add a hint about rights
 * for EACCES and EPERM, then take the same path.
 */
#include "platform/linux/linux_os_error.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace varnok {

IoError linux_io_error(std::string_view what, int code) {
  const IoKind kind = IoError::from_errno(code).kind();
  std::string description(what);
  description += ": ";
  description += std::generic_category().message(code);
  return IoError::from_os(code, kind, std::move(description));
}

AppError linux_os_error(std::string_view what, int code) {
  return AppError::io(linux_io_error(what, code));
}

IoError linux_disk_io_error(std::string_view what, int code) {
  if (code != EACCES && code != EPERM)
    return linux_io_error(what, code);
  std::string description(what);
  description +=
      ": writing a card needs administrator rights (install the Varnok Flasher package, whose "
      "card writer asks for them, or run as root)";
  return linux_io_error(description, code);
}

AppError linux_disk_error(std::string_view what, int code) {
  return AppError::io(linux_disk_io_error(what, code));
}

AppError disk_in_use_error(const std::string& disk_path, const std::string& why) {
  // The caller's reason replaces the system message here, and the kind is set directly instead of
  // being derived from EBUSY.
  return AppError::io(
      IoError::from_os(EBUSY, IoKind::Other,
                       disk_path + " is in use: " + why + "; close what uses it and try again"));
}

}  // namespace varnok
