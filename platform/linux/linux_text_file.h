#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnok {

// The contents of a small text file (sysfs attributes, /proc files) without its trailing
// newlines; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace varnok
