/*
 * Turns WebView2 events into calls on the page bridge and answers the page's requests with files
 * held in memory. open_page() sets everything up in a fixed order: settings, request filter,
 * handlers, then the host script, whose completion starts the navigation. After that, messages go
 * through on_web_message() to the bridge, and requests through on_resource_requested() to serve().
 * Several handlers capture this, so the destructor removes them by the tokens saved at
 * registration. reload_requested_ lets a reload started by reload_page() pass on_navigation()
 * while a job is running.
 */
#include "host/webview2/webview_bridge.h"

#include <shlwapi.h>

#include <utility>

#include "host/common/page_paths.h"
#include "host/webview2/com_callback.h"
#include "host/webview2/wide_text.h"

namespace varnok::host {
namespace {

// Takes a string WebView2 allocated for the caller.
std::string take_string(LPWSTR text) {
  // The text is copied and the original freed here, so the caller must not use its pointer
  // afterwards. Null becomes an empty string.
  if (text == nullptr)
    return {};
  std::string narrow = to_utf8(text);
  CoTaskMemFree(text);
  return narrow;
}

// The script lambda keeps a plain pointer, so the view has to outlive the channel. In
// WebViewBridge, view_ is declared before bridge_ and is therefore destroyed after it.
PageChannel webview_channel(ICoreWebView2* view,
                            std::function<void(std::function<void()>)> post_to_main) {
  return {
      [view](const std::string& script) { view->ExecuteScript(to_wide(script).c_str(), nullptr); },
      std::move(post_to_main)};
}

// Settings that keep the web view to the page; a web view that refuses one still works.
void restrict_settings(ICoreWebView2* view) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings)
    return;
  // Must stay on: the page's requests arrive as web messages.
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  // F5, Ctrl+R and the browser's other shortcuts; editing keys keep working.
  if (auto keys = settings.query<ICoreWebView2Settings3>())
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  // Later settings live on later interfaces, which an older runtime may lack. Each is queried
  // separately, so a missing one skips only its own setting.
  if (auto pinch = settings.query<ICoreWebView2Settings5>())
    pinch->put_IsPinchZoomEnabled(FALSE);
  if (auto swipe = settings.query<ICoreWebView2Settings6>())
    swipe->put_IsSwipeNavigationEnabled(FALSE);
}

}  // namespace

// dispatcher_ is a reference, so the dispatcher must outlive this object. No handler is registered
// until open_page().
WebViewBridge::WebViewBridge(ICoreWebView2Environment* environment, ICoreWebView2* view,
                             PageFileSource files, CommandDispatcher& dispatcher,
                             HostWindow& window,
                             std::function<void(std::function<void()>)> post_to_main)
    : environment_(ComPtr<ICoreWebView2Environment>::share(environment)),
      view_(ComPtr<ICoreWebView2>::share(view)),
      files_(std::move(files)),
      bridge_(kWindowsPage, dispatcher, window, webview_channel(view, std::move(post_to_main))),
      dispatcher_(dispatcher) {}

WebViewBridge::~WebViewBridge() {
  // A token is still zero if open_page() was not called or stopped early, so the results of these
  // removals are ignored.
  view_->remove_WebMessageReceived(message_token_);
  view_->remove_WebResourceRequested(resource_token_);
  view_->remove_NavigationStarting(navigation_token_);
  view_->remove_NewWindowRequested(new_window_token_);
  view_->remove_PermissionRequested(permission_token_);
  if (auto downloads = view_.query<ICoreWebView2_4>())
    downloads->remove_DownloadStarting(download_token_);
}

HRESULT WebViewBridge::open_page(std::function<void(HRESULT)> failed) {
  restrict_settings(view_.get());
  const std::wstring filter = to_wide(kWindowsPage.origin) + L"/*";
  HRESULT result =
      view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // The handlers have to be in place before the first navigation, or nothing would answer the
  // request for the entry page. Each step runs only if the one before it succeeded.
  if (SUCCEEDED(result))
    result = add_handlers();
  if (SUCCEEDED(result))
    result = add_refusals();
  if (FAILED(result))
    return result;
  // The script is added asynchronously: a page loaded before it is in place would have no bridge.
  const auto added =
      ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::adopt(
          make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
              [view = view_, failed](HRESULT done, LPCWSTR) {
                // This runs after open_page() has returned. It captures its own copies of the view
                // and the callback instead of this, so it does not touch the bridge object. A
                // refused script and a refused navigation both end in failed().
                const HRESULT navigated =
                    SUCCEEDED(done) ? view->Navigate(to_wide(kWindowsPage.entry).c_str()) : done;
                if (FAILED(navigated))
                  failed(navigated);
                return S_OK;
              }));
  return view_->AddScriptToExecuteOnDocumentCreated(to_wide(files_.host_script).c_str(),
                                                    added.get());
}

HRESULT WebViewBridge::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  // An address that cannot be read counts as outside the page and is cancelled.
  const bool inside = SUCCEEDED(args->get_Uri(&uri)) && kWindowsPage.contains(take_string(uri));
  // The first load happens before any command ran, so only reloads meet a running job.
  const bool requested = std::exchange(reload_requested_, false);
  const bool busy = dispatcher_.is_flashing() || dispatcher_.is_downloading();
  // While a card is being flashed, the page's own reload has requested false and busy true, so it
  // is cancelled; one from reload_page() has requested true and passes. An address outside the
  // page is cancelled in both cases. The flag was cleared above, so it covers one navigation only.
  const bool allowed = inside && (requested || !busy);
  return allowed ? S_OK : args->put_Cancel(TRUE);
}

void WebViewBridge::reload_page() {
  // Set before Reload() because on_navigation() reads it when the navigation starts. If the reload
  // cannot start, the flag is taken back; otherwise it would let a later reload by the page
  // through during a job.
  reload_requested_ = true;
  if (FAILED(view_->Reload()))
    reload_requested_ = false;
}

HRESULT WebViewBridge::add_refusals() {
  const ComPtr permission = ComPtr<ICoreWebView2PermissionRequestedEventHandler>::adopt(
      make_callback<ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
          }));
  HRESULT result = view_->add_PermissionRequested(permission.get(), &permission_token_);
  const auto downloads = view_.query<ICoreWebView2_4>();
  // Without ICoreWebView2_4 there is no download event to register. The result is still a success
  // then, and open_page() continues.
  if (FAILED(result) || !downloads)
    return result;
  const ComPtr download = ComPtr<ICoreWebView2DownloadStartingEventHandler>::adopt(
      make_callback<ICoreWebView2DownloadStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            // Handled hides the browser's download display; Cancel stops the download itself.
            args->put_Handled(TRUE);
            return args->put_Cancel(TRUE);
          }));
  return downloads->add_DownloadStarting(download.get(), &download_token_);
}

HRESULT WebViewBridge::add_handlers() {
  const ComPtr message = ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::adopt(
      make_callback<ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return on_web_message(args);
          }));
  const ComPtr resource = ComPtr<ICoreWebView2WebResourceRequestedEventHandler>::adopt(
      make_callback<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return on_resource_requested(args);
          }));
  // Only the page is ever shown, so no other document can reach the bridge.
  const ComPtr navigation = ComPtr<ICoreWebView2NavigationStartingEventHandler>::adopt(
      make_callback<ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return on_navigation(args);
          }));
  // Handled without a new web view: nothing opens.
  const ComPtr new_window = ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::adopt(
      make_callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return args->put_Handled(TRUE);
          }));
  // The view holds its own reference to each handler it accepts, so the local pointers may go out
  // of scope. The chain stops at the first failure, which open_page() returns.
  HRESULT result = view_->add_WebMessageReceived(message.get(), &message_token_);
  if (SUCCEEDED(result))
    result = view_->add_WebResourceRequested(resource.get(), &resource_token_);
  if (SUCCEEDED(result))
    result = view_->add_NavigationStarting(navigation.get(), &navigation_token_);
  if (SUCCEEDED(result))
    result = view_->add_NewWindowRequested(new_window.get(), &new_window_token_);
  return result;
}

HRESULT WebViewBridge::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)))
    return S_OK;
  // The address of the document that posted the message goes to receive() together with the text;
  // origins are not compared in this method.
  const std::string origin_of_message = take_string(source);
  LPWSTR text = nullptr;
  // The host script posts strings; anything else is not a request.
  if (FAILED(args->TryGetWebMessageAsString(&text)))
    return S_OK;
  bridge_.receive(origin_of_message, take_string(text));
  return S_OK;
}

HRESULT WebViewBridge::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  // Returning without a response leaves the request to WebView2's ordinary loading. The order of
  // the tests matters: request is used only once it is known to be set.
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri)))
    return S_OK;
  return serve(take_string(uri), args);
}

HRESULT WebViewBridge::serve(const std::string& uri,
                             ICoreWebView2WebResourceRequestedEventArgs* args) {
  const std::optional<std::string> path = page_file_path(kWindowsPage.path_of(uri));
  // find() is asked only for a path that page_file_path() accepted, at an address inside the
  // origin. A rejected path, a foreign address and an unknown file all end in the 404 below.
  const std::optional<std::string_view> bytes =
      path && kWindowsPage.contains(uri) ? files_.find(*path) : std::nullopt;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT result = S_OK;
  if (bytes) {
    // The stream starts with its own copy of the bytes, and the reference returned belongs to the
    // caller, hence adopt().
    const ComPtr<IStream> stream = ComPtr<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(bytes->data()), static_cast<UINT>(bytes->size())));
    // no-store makes the next load ask the host again, so files cached from another build of the
    // program are not shown.
    const std::wstring headers =
        L"Content-Type: " + to_wide(content_type_for(*path)) + L"\r\nCache-Control: no-store";
    result = environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                     response.put());
  } else {
    // A missing file still gets a response, because a request left without one would go on to the
    // network.
    result =
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  }
  if (FAILED(result))
    return result;
  return args->put_Response(response.get());
}

}  // namespace varnok::host
