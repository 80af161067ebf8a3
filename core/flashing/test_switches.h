#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

inline constexpr std::string_view kForceFlashFailVariable = "VARNOK_FORCE_FLASH_FAIL";
inline constexpr std::string_view kForceVerifyFailVariable = "VARNOK_FORCE_VERIFY_FAIL";

// The value of an environment variable as raw bytes, or nothing when it is absent. Passed in, so
// that tests set switches without touching the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A switch is on when its variable is present with a value that is valid UTF-8; the value itself
// means nothing.
bool is_test_switch_set(const EnvironmentLookup& environment, std::string_view variable);

}  // namespace varnok
