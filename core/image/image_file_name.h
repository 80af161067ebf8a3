#pragma once

#include <filesystem>
#include <string>

#include "core/app/app_error.h"

namespace varnok {

// The hash that an image's file name promises: "varnok-<version>-<16 hex digits>.img", also with
// ".gz", ".zip", ".xz" or ".zst" after it; the hash is of the expanded image whatever the
// packing. Returned in lower case.
Result<std::string> parse_image_file_name(const std::filesystem::path& path);

}  // namespace varnok
