#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// The value of an environment variable as raw bytes, or nothing when it is absent. Passed in, so
// that tests set variables without touching the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup in this process's own environment.
std::optional<std::string> process_environment(std::string_view name);

}  // namespace varnok
