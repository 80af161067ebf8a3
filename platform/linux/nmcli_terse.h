#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnok {

// Splits one line of nmcli's terse output (`--terse --escape yes`) into its fields: fields are
// separated by ':', and a ':' or '\' inside a value is preceded by '\'.
std::vector<std::string> split_nmcli_terse_line(std::string_view line);

}  // namespace varnok
