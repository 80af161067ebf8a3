#pragma once

#include <filesystem>
#include <string_view>

namespace varnok {

// A path from UTF-8 text, whatever the platform's native path encoding.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace varnok
