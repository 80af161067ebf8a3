/*
 * Tells whether a switch is on.
 */
#include "core/flashing/test_switches.h"

#include "core/app/utf8.h"

namespace varnok {

bool is_test_switch_set(const EnvironmentLookup& environment, std::string_view variable) {
  if (!environment)
    return false;
  const std::optional<std::string> value = environment(variable);
  // Text that the conversion had to change was not valid UTF-8.
  return value.has_value() && to_valid_utf8(*value) == *value;
}

}  // namespace varnok
