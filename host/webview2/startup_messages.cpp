/*
 * Shows the start-up message boxes, all without an owner window, so they also work before the main
 * window exists; each call blocks until its box is dismissed.
 */
#include "host/webview2/startup_messages.h"

#include <windows.h>

#include "host/webview2/wide_text.h"

namespace varnok::host {
namespace {

constexpr const wchar_t* kTitle = L"Varnok Flasher";

constexpr const wchar_t* kNoRuntime =
    L"Varnok Flasher needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
    L"computer.\n\n"
    L"Current versions of Windows already include it. Otherwise get the Evergreen WebView2 "
    L"Runtime from Microsoft at https://developer.microsoft.com/microsoft-edge/webview2/ , "
    L"install it and start Varnok Flasher again.";

constexpr const wchar_t* kNoLoader =
    L"Varnok Flasher cannot show its window: WebView2Loader.dll is missing from the program's "
    L"folder.\n\nUnpack the whole Varnok Flasher archive into one folder and start "
    L"varnok-flasher.exe from there.";

}  // namespace

// Any reason other than NoRuntime gets the text about the missing loader.
void show_unavailable_message(WebViewUnavailable reason) {
  MessageBoxW(nullptr, reason == WebViewUnavailable::NoRuntime ? kNoRuntime : kNoLoader, kTitle,
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void show_fatal_message(const std::string& message) {
  // The converted temporary lives until the full expression ends, so its pointer stays valid while
  // the box is open.
  MessageBoxW(nullptr, to_wide("varnok-flasher: " + message).c_str(), kTitle,
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Unlike the error boxes, this one does not ask to be brought to the foreground.
void show_information(const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), kTitle, MB_OK | MB_ICONINFORMATION);
}

}  // namespace varnok::host
