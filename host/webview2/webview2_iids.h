/*
 * Maps each WebView2 interface listed here to its identifier at compile time, so template code can
 * ask for an interface by its type alone. The primary template has no body; the macro adds one
 * specialization for each interface.
 */
#pragma once

#include <windows.h>

#include "WebView2.h"

namespace varnok::host {

// The interface identifier of a WebView2 interface. WebView2.h defines IID_ constants but GCC
// has no __uuidof for them, so each interface the host asks for is listed here.
template <typename Interface>
const IID& iid_of();

// ## pastes the interface name onto IID_, so ICoreWebView2_4 returns IID_ICoreWebView2_4. A full
// specialization is an ordinary function, so it has to be inline for several sources to include
// this header.
#define VARNOK_WEBVIEW2_IID(Interface)    \
  template <>                             \
  inline const IID& iid_of<Interface>() { \
    return IID_##Interface;               \
  }

// An interface missing from this list still compiles where iid_of is called, but fails at link
// time.
VARNOK_WEBVIEW2_IID(ICoreWebView2Controller2)
VARNOK_WEBVIEW2_IID(ICoreWebView2Controller4)
VARNOK_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2PermissionRequestedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2DownloadStartingEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2_4)
VARNOK_WEBVIEW2_IID(ICoreWebView2Settings3)
VARNOK_WEBVIEW2_IID(ICoreWebView2Settings5)
VARNOK_WEBVIEW2_IID(ICoreWebView2Settings6)
VARNOK_WEBVIEW2_IID(ICoreWebView2Environment)
VARNOK_WEBVIEW2_IID(ICoreWebView2Environment5)
VARNOK_WEBVIEW2_IID(ICoreWebView2BrowserProcessExitedEventHandler)
VARNOK_WEBVIEW2_IID(ICoreWebView2Controller)
VARNOK_WEBVIEW2_IID(ICoreWebView2)

#undef VARNOK_WEBVIEW2_IID

}  // namespace varnok::host
