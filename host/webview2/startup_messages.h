#pragma once

#include <string>

#include "host/webview2/webview2_loader.h"

namespace varnok::host {

// The message box shown when the window cannot show the page, titled "Varnok Flasher". Returns
// once the user has dismissed it.
void show_unavailable_message(WebViewUnavailable reason);

// A message box for a failure that stops the program before or while the window opens.
void show_fatal_message(const std::string& message);

// A message box titled "Varnok Flasher" with `text`, for the answers to --help and --version.
void show_information(const std::string& text);

}  // namespace varnok::host
