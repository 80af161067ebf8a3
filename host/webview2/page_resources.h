#pragma once

#include "host/webview2/webview_bridge.h"

namespace varnok::host {

// The page's files and the host script, as compiled into the executable's resources. The bytes
// live as long as the executable is loaded. Empty when the executable holds no page.
PageFileSource page_files_from_resources();

}  // namespace varnok::host
