#pragma once

#include <filesystem>

#include "core/app/app_error.h"

namespace varnok {

// Writes a file's data through to its storage device.
Status sync_file_to_storage(const std::filesystem::path& path);

}  // namespace varnok
