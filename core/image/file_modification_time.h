#pragma once

#include <filesystem>

#include "core/app/app_error.h"

namespace varnok {

// A file's last modification time at the full resolution of its file system. The standard
// library's last_write_time keeps only whole seconds on some platforms, which would let a file
// rewritten within the same second keep its old checksum.
Result<std::filesystem::file_time_type> file_modification_time(const std::filesystem::path& path);

}  // namespace varnok
