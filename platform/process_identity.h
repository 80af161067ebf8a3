#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace varnok {

// The running program's file, or nothing if the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

std::uint64_t current_process_id();

}  // namespace varnok
