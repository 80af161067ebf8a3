/*
 * Chooses the text for a failed flash, replacing a missing elevation, seen in a command's detail
 * or an I/O error's code, with the elevation message.
 */
#include "core/app/flash_failure_message.h"

#include "core/app/commands.h"
#include "core/app/io_error.h"

namespace varnok {

std::string start_flash_failure_message(const AppError& error) {
  // The closing parenthesis keeps a longer code such as 7401 from matching.
  const bool command_needs_elevation = error.kind() == ErrorKind::CommandFailed &&
                                       error.detail().find("(os error 740)") != std::string::npos;
  const IoError* io = error.io_error();
  const bool io_needs_elevation = io != nullptr && io->os_code() == 740;
  if (command_needs_elevation || io_needs_elevation) {
    return std::string(kElevationRequiredMessage);
  }
  return error.message();
}

}  // namespace varnok
