#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/ascii_text.h"

namespace varnok {

// The last component of the path as UTF-8, or nothing when there is none or it is not valid
// Unicode text.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

}  // namespace varnok
