#pragma once

#include <windows.h>

#include <optional>

#include "WebView2.h"
#include "host/webview2/failure_offers.h"

namespace varnok::host {

// The failure the window must answer, or none for the helper processes the runtime restarts.
std::optional<ProcessFailure> failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// Asks, in a message box titled "Varnok Flasher", whether to bring the page back.
bool ask_reload(HWND owner, ProcessFailure failure);

// Says that the page comes back on its own once the card being flashed is done, whose flash goes
// on meanwhile.
void tell_reload_after_flash(HWND owner, ProcessFailure failure);

}  // namespace varnok::host
