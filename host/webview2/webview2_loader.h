#pragma once

#include <windows.h>

#include <string>
#include <tl/expected.hpp>

#include "WebView2.h"

namespace varnok::host {

// Why the window cannot show the page.
enum class WebViewUnavailable {
  NoLoader,   // WebView2Loader.dll is not beside the program
  NoRuntime,  // the Microsoft Edge WebView2 Runtime is not installed
};

// WebView2Loader.dll, loaded from the program's own folder only, and the runtime it finds.
class WebView2Loader {
 public:
  static tl::expected<WebView2Loader, WebViewUnavailable> load();

  // Starts creating the web view environment; `done` is called on this thread's message loop.
  HRESULT create_environment(
      const std::wstring& user_data_folder,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;
  // The installed runtime's version, as the loader names it.
  const std::string& runtime_version() const { return runtime_version_; }

 private:
  using CreateEnvironment =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  CreateEnvironment create_ = nullptr;
  std::string runtime_version_;
};

// Removes the WEBVIEW2_* environment variables, which choose the runtime, its data folder and
// its browser arguments: an elevated copy takes none of them from the user who started it.
void clear_webview2_overrides();

}  // namespace varnok::host
