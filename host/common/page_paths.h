#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::host {

// The page file a request path names, percent-decoded ("/" is "/index.html"), or none for a path
// that climbs out of the page (".."), has empty or "." segments, a backslash, a NUL or a broken
// escape.
std::optional<std::string> page_file_path(std::string_view request_path);

// The media type the page's file is served with.
std::string_view content_type_for(std::string_view path);

}  // namespace varnok::host
