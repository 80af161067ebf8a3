#pragma once

#include <webkit2/webkit2.h>

namespace varnok::testing {

// Lets WebKitWebDriver drive the window: automation is allowed on the context and every session
// the driver starts is given the window's own web view.
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace varnok::testing
