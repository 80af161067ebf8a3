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
  if (text == nullptr)
    return {};
  std::string narrow = to_utf8(text);
  CoTaskMemFree(text);
  return narrow;
}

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
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
}

}  // namespace

WebViewBridge::WebViewBridge(ICoreWebView2Environment* environment, ICoreWebView2* view,
                             PageFileSource files, CommandDispatcher& dispatcher,
                             HostWindow& window,
                             std::function<void(std::function<void()>)> post_to_main)
    : environment_(ComPtr<ICoreWebView2Environment>::share(environment)),
      view_(ComPtr<ICoreWebView2>::share(view)),
      files_(std::move(files)),
      bridge_(kWindowsPage, dispatcher, window, webview_channel(view, std::move(post_to_main))) {}

WebViewBridge::~WebViewBridge() {
  view_->remove_WebMessageReceived(message_token_);
  view_->remove_WebResourceRequested(resource_token_);
  view_->remove_NavigationStarting(navigation_token_);
  view_->remove_NewWindowRequested(new_window_token_);
}

HRESULT WebViewBridge::open_page() {
  restrict_settings(view_.get());
  HRESULT result =
      view_->AddScriptToExecuteOnDocumentCreated(to_wide(files_.host_script).c_str(), nullptr);
  if (SUCCEEDED(result)) {
    const std::wstring filter = to_wide(kWindowsPage.origin) + L"/*";
    result =
        view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  if (SUCCEEDED(result))
    result = add_handlers();
  if (SUCCEEDED(result))
    result = view_->Navigate(to_wide(kWindowsPage.entry).c_str());
  return result;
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
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            const bool inside =
                SUCCEEDED(args->get_Uri(&uri)) && kWindowsPage.contains(take_string(uri));
            return inside ? S_OK : args->put_Cancel(TRUE);
          }));
  // Handled without a new web view: nothing opens.
  const ComPtr new_window = ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::adopt(
      make_callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return args->put_Handled(TRUE);
          }));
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
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri)))
    return S_OK;
  return serve(take_string(uri), args);
}

HRESULT WebViewBridge::serve(const std::string& uri,
                             ICoreWebView2WebResourceRequestedEventArgs* args) {
  const std::optional<std::string> path = page_file_path(kWindowsPage.path_of(uri));
  const std::optional<std::string_view> bytes =
      path && kWindowsPage.contains(uri) ? files_.find(*path) : std::nullopt;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT result = S_OK;
  if (bytes) {
    const ComPtr<IStream> stream = ComPtr<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(bytes->data()), static_cast<UINT>(bytes->size())));
    const std::wstring headers =
        L"Content-Type: " + to_wide(content_type_for(*path)) + L"\r\nCache-Control: no-store";
    result = environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                     response.put());
  } else {
    result =
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  }
  if (FAILED(result))
    return result;
  return args->put_Response(response.get());
}

}  // namespace varnok::host
