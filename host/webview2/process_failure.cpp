/*
 * Sorts the web view's process failures into those the window must answer, and words the message
 * boxes for them. A failure that failure_of lets through picks the sentence that opens either the
 * reload question or the notice shown during a flash. Both boxes hold their caller until they are
 * dismissed.
 */
#include "host/webview2/process_failure.h"

#include <string>

namespace varnok::host {
namespace {

constexpr const wchar_t* kTitle = L"Varnok Flasher";

std::wstring what_happened(ProcessFailure failure) {
  switch (failure) {
    case ProcessFailure::Page:
      return L"The page of Varnok Flasher stopped: its web view process ended unexpectedly.";
    case ProcessFailure::Unresponsive:
      return L"The page of Varnok Flasher stopped responding.";
    case ProcessFailure::Browser:
      return L"The web view of Varnok Flasher ended unexpectedly, and the page with it.";
  }
  // Reached for a value the switch does not name; the box then shows only the text that the caller
  // appends.
  return {};
}

}  // namespace

std::optional<ProcessFailure> failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return ProcessFailure::Page;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return ProcessFailure::Unresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return ProcessFailure::Browser;
    default:
      return std::nullopt;
  }
}

bool ask_reload(HWND owner, ProcessFailure failure) {
  const std::wstring text = what_happened(failure) + L"\n\nReload the page?";
  // Anything but Yes counts as a refusal, also the 0 that MessageBoxW returns when it cannot show
  // the box.
  return MessageBoxW(owner, text.c_str(), kTitle, MB_YESNO | MB_ICONERROR) == IDYES;
}

void tell_reload_after_flash(HWND owner, ProcessFailure failure) {
  const std::wstring text =
      what_happened(failure) +
      L"\n\nA card is being flashed. The flash goes on, and the page comes back on its own once "
      L"it has ended, with its outcome. Closing Varnok Flasher would stop the flash.";
  MessageBoxW(owner, text.c_str(), kTitle, MB_OK | MB_ICONWARNING);
}

}  // namespace varnok::host
