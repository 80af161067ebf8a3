#pragma once

#include <string>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// The full path under the system folder (as GetSystemDirectoryW names it, "C:\Windows\System32")
// of a program the backend starts by its bare name: "powershell" is Windows PowerShell in its own
// folder below, any other name such as "diskpart" lies in the system folder itself (".exe" added
// when the name has no extension). A program is never looked for in the running program's folder
// or the current folder, where a file of the same name could wait next to a download and run
// elevated. A name with a folder in it is refused.
Result<std::string> windows_system_program_path(std::string_view system_folder,
                                                std::string_view program);

}  // namespace varnok
