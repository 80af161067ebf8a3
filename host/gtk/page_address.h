#pragma once

#include <string_view>

namespace varnok::host {

// The page is served under its own URI scheme; this origin alone may use the bridge.
inline constexpr std::string_view kPageScheme = "varnok";
inline constexpr std::string_view kPageOrigin = "varnok://app";
inline constexpr std::string_view kPageEntry = "varnok://app/index.html";

// True for an address inside the page's own origin.
bool is_page_address(std::string_view uri);

// True for an address the system's default handler may open: http, https, mailto or tel.
bool is_openable_link(std::string_view uri);

}  // namespace varnok::host
