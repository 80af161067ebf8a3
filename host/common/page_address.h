#pragma once

#include <string_view>

namespace varnok::host {

// Where a host serves the page. Only documents of this origin may use the bridge, and the web
// view never leaves it.
struct PageOrigin {
  std::string_view origin;  // scheme and host, no trailing slash: "varnok://app"
  std::string_view entry;   // the address the window opens

  // True for an address inside this origin.
  bool contains(std::string_view uri) const;
  // The path (with no query or fragment) an address inside this origin names; "/" for the
  // origin itself. Empty for an address elsewhere.
  std::string_view path_of(std::string_view uri) const;
};

// Windows' location privacy settings, where the person lets programs see the Wi-Fi networks.
inline constexpr std::string_view kLocationPrivacySettings = "ms-settings:privacy-location";

// True for an address the system's default handler may open: http, https, mailto or tel, and
// the location privacy settings.
bool is_openable_link(std::string_view uri);

}  // namespace varnok::host
