#pragma once

#include <string_view>

#include "core/app/environment_lookup.h"

namespace varnok {

inline constexpr std::string_view kForceFlashFailVariable = "VARNOK_FORCE_FLASH_FAIL";
inline constexpr std::string_view kForceVerifyFailVariable = "VARNOK_FORCE_VERIFY_FAIL";

// A switch is on when its variable is present with a value that is valid UTF-8; the value itself
// means nothing.
bool is_test_switch_set(const EnvironmentLookup& environment, std::string_view variable);

}  // namespace varnok
