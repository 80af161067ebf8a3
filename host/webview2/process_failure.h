#pragma once

#include <windows.h>

#include <optional>

#include "WebView2.h"

namespace varnok::host {

// A web view process whose end leaves the window blank.
enum class ProcessFailure {
  Page,          // the page's renderer process ended
  Unresponsive,  // the page's renderer process stopped responding
  Browser,       // the browser process ended, and every web view of it
};

// The failure the window must answer, or none for the helper processes the runtime restarts.
std::optional<ProcessFailure> failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// Asks, in a message box titled "Varnok Flasher", whether to reload the page.
bool ask_reload(HWND owner, ProcessFailure failure);

// Says that the page cannot come back while a card is being flashed, whose flash goes on; true
// when the user asks to try again.
bool ask_reload_after_flash(HWND owner, ProcessFailure failure);

}  // namespace varnok::host
