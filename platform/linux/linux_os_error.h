#pragma once

#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// An Io error that says which operation on which object failed, for example
// "cannot unmount /run/varnok-flasher/mount-x1: Device or resource busy (os error 16)".
AppError linux_os_error(std::string_view what, int code);

}  // namespace varnok
