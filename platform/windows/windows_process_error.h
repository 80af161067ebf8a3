#pragma once

#include <windows.h>

#include "core/app/app_error.h"

namespace varnok {

// An error code of the Windows API as an Io error: the system's own message, then the code, so
// that callers can still recognise 740 (elevation required).
AppError windows_error(DWORD code);
AppError last_windows_error();

}  // namespace varnok
