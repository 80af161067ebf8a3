#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnok::host {

// A glob matching `extension` in any letter case ("img" -> "*.[iI][mM][gG]"), for dialogs whose
// patterns are case-sensitive.
std::string extension_pattern(std::string_view extension);

// A Windows file-dialog filter for `extensions` ("*.img;*.gz"); Windows matches names without
// regard to case. Wildcards and separators in an extension are dropped, so one entry cannot
// widen the filter.
std::string windows_filter_spec(const std::vector<std::string>& extensions);

}  // namespace varnok::host
