#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "host/common/page_address.h"
#include "host/gtk/gobject_ptr.h"

namespace varnok::host {

// The page is served under its own URI scheme; this origin alone may use the bridge.
inline constexpr std::string_view kPageScheme = "varnok";
inline constexpr PageOrigin kLinuxPage{"varnok://app", "varnok://app/index.html"};

// The web context the window's web view runs in: its site data (the page's remembered choices)
// kept under the application's own folders, and the page's files served under the page scheme
// from the executable, never from the network or the disk.
ObjectPtr<WebKitWebContext> create_page_context();

}  // namespace varnok::host
