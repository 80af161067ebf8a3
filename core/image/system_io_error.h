#pragma once

#include <system_error>

#include "core/app/io_error.h"

namespace varnok {

// An error the standard library reported for a file operation, with the operating system's code
// and description.
IoError system_io_error(const std::error_code& code);

}  // namespace varnok
