#pragma once

#include <filesystem>
#include <optional>

namespace varnok {

// The user's Downloads folder as the desktop names it, or nothing when it has none.
std::optional<std::filesystem::path> system_downloads_folder();

}  // namespace varnok
