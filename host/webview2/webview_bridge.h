#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "core/app/dispatcher.h"
#include "host/common/page_bridge.h"
#include "host/webview2/com_ptr.h"

namespace varnok::host {

// The page is served from the executable under an address of its own; ".invalid" is reserved,
// so no real site can ever share the origin, and every request to it is answered by the host.
inline constexpr PageOrigin kWindowsPage{"https://varnok.invalid",
                                         "https://varnok.invalid/index.html"};

// The page's files as the executable holds them.
struct PageFileSource {
  // The bytes of a page file named by a checked path ("/index.html"), or none.
  std::function<std::optional<std::string_view>(const std::string& path)> find;
  // The script the host runs in the page before the page's own.
  std::string host_script;
};

// Connects the page bridge to a WebView2 web view: the host script before the page's own, the
// page's files from the executable, the page's messages from its own origin only, answers and
// events through executed scripts, no new windows, no navigation away from the page, no reload
// of the page's own while a card is being flashed (a reloaded page would offer Start again) or an
// image downloaded (its progress and answer would be lost), no permissions and no downloads. Lives
// on the main thread; removes its handlers when destroyed.
class WebViewBridge {
 public:
  WebViewBridge(ICoreWebView2Environment* environment, ICoreWebView2* view, PageFileSource files,
                CommandDispatcher& dispatcher, HostWindow& window,
                std::function<void(std::function<void()>)> post_to_main);
  WebViewBridge(const WebViewBridge&) = delete;
  WebViewBridge& operator=(const WebViewBridge&) = delete;
  ~WebViewBridge();

  // Opens the page once the host script is in place; a failure after this returns (the script
  // refused, the navigation refused) is handed to `failed`.
  HRESULT open_page(std::function<void(HRESULT)> failed);
  PageBridge& bridge() { return bridge_; }
  // Reloads the page on the window's behalf (its process ended or hung): allowed also while a
  // download runs, whose page is lost anyway.
  void reload_page();

 private:
  HRESULT add_handlers();
  HRESULT add_refusals();
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT serve(const std::string& uri, ICoreWebView2WebResourceRequestedEventArgs* args);

  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2> view_;
  PageFileSource files_;
  PageBridge bridge_;
  EventRegistrationToken message_token_{};
  EventRegistrationToken resource_token_{};
  EventRegistrationToken navigation_token_{};
  EventRegistrationToken new_window_token_{};
  EventRegistrationToken permission_token_{};
  EventRegistrationToken download_token_{};
  CommandDispatcher& dispatcher_;
  bool reload_requested_ = false;
};

}  // namespace varnok::host
