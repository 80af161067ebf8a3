#pragma once

#include <string>

namespace varnok {

// A status as the user sees it: the code and its standard reason phrase ("404 Not Found"), or
// the code followed by "<unknown status code>" when the code has no standard phrase.
std::string status_text(long status);

}  // namespace varnok
