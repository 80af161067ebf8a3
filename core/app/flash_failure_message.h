#pragma once

#include <string>

#include "core/app/app_error.h"

namespace varnok {

// What a flash command answers for a failed job or card: a missing elevation becomes the message
// that tells the user what to do, anything else its own message.
std::string start_flash_failure_message(const AppError& error);

}  // namespace varnok
