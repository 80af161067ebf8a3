/*
 * Stands in for the web view inside the test's own process, so the host's code can be driven
 * without a browser. FakeWebView records the host's requests in public vectors and keeps one
 * handler for each event it can raise. A test method such as navigate_to() builds the event's
 * arguments, calls that handler before it returns, and reads the host's decision from the
 * arguments. Responses come from FakeEnvironment and travel back through FakeResourceRequest.
 * References are counted as in COM: a new object's first reference goes to its first owner, and
 * getters add one for the caller. Nothing is locked, so keep it on one thread.
 */
#pragma once

// Fakes of the WebView2 objects the host uses: they record what the host asks (scripts, filters,
// navigations, executed scripts, settings) and let a test raise the web view's events.

#include <objbase.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/webview2/com_ptr.h"
#include "webview2_stubs.h"

namespace varnok::host::testing {

// A string the caller frees with CoTaskMemFree, as WebView2 hands them out.
inline HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  // Counts the closing zero too: with the two-byte wchar_t of Windows, "ab" takes (2 + 1) * 2 = 6
  // bytes. c_str() supplies that zero for the copy.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  CopyMemory(*out, text.c_str(), bytes);
  return S_OK;
}

class FakeSettings final : public StubICoreWebView2Settings {
 public:
  // Empty until the host sets them, so a test can tell a setting that was left alone from one that
  // was switched off.
  std::optional<bool> web_messages, host_objects, dev_tools;

  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
    web_messages = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
    host_objects = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    dev_tools = value != FALSE;
    return S_OK;
  }
  // Accepted but not recorded, so a test cannot check it here.
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    zoom = value != FALSE;
    return S_OK;
  }
  std::optional<bool> zoom;
};

class FakeWebMessage final : public StubICoreWebView2WebMessageReceivedEventArgs {
 public:
  FakeWebMessage(std::wstring source, std::optional<std::wstring> text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return co_string(source_, value); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    // No text stands for a message that is not a string. The out pointer is cleared as well, so a
    // caller that frees it regardless does no harm.
    if (!text_) {
      *value = nullptr;
      return E_INVALIDARG;  // the page posted something other than a string
    }
    return co_string(*text_, value);
  }

 private:
  std::wstring source_;
  std::optional<std::wstring> text_;
};

class FakeNavigation final : public StubICoreWebView2NavigationStartingEventArgs {
 public:
  explicit FakeNavigation(std::wstring uri) : uri_(std::move(uri)) {}
  // Stays false unless the host cancels, so a navigation the host ignores counts as allowed.
  bool cancelled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class FakeNewWindow final : public StubICoreWebView2NewWindowRequestedEventArgs {
 public:
  explicit FakeNewWindow(std::wstring uri) : uri_(std::move(uri)) {}
  bool handled = false;
  // Kept apart from handled because a request that is handled with a window given still opens
  // something; new_window_refused() needs both.
  bool new_window_given = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  // Notes the call alone. The pointer is neither looked at nor kept, so even a null one counts as
  // given.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    new_window_given = true;
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Plain storage that FakeEnvironment fills and a test reads directly; the COM getters are not
// overridden here.
class FakeResponse final : public StubICoreWebView2WebResourceResponse {
 public:
  int status = 0;
  std::wstring headers;
  std::string content;
};

class FakeRequest final : public StubICoreWebView2WebResourceRequest {
 public:
  explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }

 private:
  std::wstring uri_;
};

class FakeResourceRequest final : public StubICoreWebView2WebResourceRequestedEventArgs {
 public:
  explicit FakeResourceRequest(std::wstring uri)
      : request_(ComPtr<FakeRequest>::adopt(new FakeRequest(std::move(uri)))) {}
  // Empty when the host leaves the request unanswered, which a test sees as a null response.
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // The caller releases what it gets. Without this extra reference its release would take the
    // one request_ holds, and the request would be destroyed too early.
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = ComPtr<ICoreWebView2WebResourceResponse>::share(value);
    return S_OK;
  }

 private:
  ComPtr<FakeRequest> request_;
};

// Makes responses that keep what the host put in them.
class FakeEnvironment final : public StubICoreWebView2Environment {
 public:
  // The unnamed parameter is the reason phrase, which is dropped, so tests can check the status,
  // the headers and the body.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    // Passed out with its first reference, which from then on belongs to the caller.
    auto* made = new FakeResponse();
    made->status = status;
    // A std::wstring must not be built from a null pointer, so missing headers become an empty
    // text.
    made->headers = headers != nullptr ? headers : L"";
    char buffer[4096];
    ULONG read = 0;
    // Copies the body in pieces of up to 4096 bytes: 10000 bytes come as 4096, 4096 and 1808, and
    // a read of 0 bytes then ends the loop. The read count has to be tested because a stream may
    // report success at its end. A null stream gives an empty body.
    while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof(buffer), &read)) &&
           read > 0)
      made->content.append(buffer, read);
    *response = made;
    return S_OK;
  }
};

class FakeWebView final : public StubICoreWebView2 {
 public:
  // These lists grow in the order of the calls and are not cleared here, so a test can check order
  // and repeats as well as content.
  std::vector<std::wstring> document_scripts;
  std::vector<std::wstring> resource_filters;
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> executed_scripts;
  ComPtr<FakeSettings> settings = ComPtr<FakeSettings>::adopt(new FakeSettings());

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* added) override {
    // The script is recorded at once, but its handler waits for complete_scripts(). A test can
    // look in between and see that the host has not navigated yet.
    document_scripts.emplace_back(script);
    if (added != nullptr)
      scripts_added_.push_back(
          ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(added));
    return S_OK;
  }
  // The runtime reports the added scripts later, from the message loop.
  void complete_scripts(HRESULT result = S_OK) {
    // The list is emptied before the handlers run, so each is told once, and a handler that adds
    // another script does not change the list being walked. A failing result lets a test play a
    // script that could not be added.
    for (const auto& added : std::exchange(scripts_added_, {}))
      added->Invoke(result, L"script-1");
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken* token) override {
    // The handler is not kept, so this fake cannot raise a permission request and has_handlers()
    // does not count it.
    token->value = ++next_token_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    // A filter for a narrower context still succeeds but is not listed, so a test that expects an
    // address here also checks that all kinds of resource are covered.
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)
      resource_filters.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    // The completion handler is not called; host code that waits for a script's result gets none
    // from this fake.
    executed_scripts.emplace_back(script);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(message_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    // The token is ignored because there is one slot for each event. Removal with any token
    // empties it.
    message_ = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(navigation_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
    navigation_ = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(new_window_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
    new_window_ = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
    return keep(resource_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
    resource_ = {};
    return S_OK;
  }

  // Lets a test check that the host took back all four handlers, for instance when it lets go of
  // the web view.
  bool has_handlers() const { return message_ || navigation_ || new_window_ || resource_; }

  // The events a test raises, as the web view would.
  void post_message(const std::wstring& source, std::optional<std::wstring> text) {
    // The pointer holds the arguments until the handler returns. A handler that wants them longer
    // must take its own reference.
    const auto args = ComPtr<FakeWebMessage>::adopt(new FakeWebMessage(source, std::move(text)));
    if (message_)
      message_->Invoke(this, args.get());
  }
  // True when the host cancelled the navigation.
  bool navigate_to(const std::wstring& uri) {
    const auto args = ComPtr<FakeNavigation>::adopt(new FakeNavigation(uri));
    if (navigation_)
      navigation_->Invoke(this, args.get());
    // Read after the handler has returned, so a cancel must come during the event itself. With no
    // handler set the answer is false.
    return args->cancelled;
  }
  // True when the host handled the request without giving a new web view: nothing opens.
  bool new_window_refused(const std::wstring& uri) {
    const auto args = ComPtr<FakeNewWindow>::adopt(new FakeNewWindow(uri));
    if (new_window_)
      new_window_->Invoke(this, args.get());
    return args->handled && !args->new_window_given;
  }
  // The response the host gave, if any.
  FakeResponse* request_resource(const std::wstring& uri) {
    const auto args = ComPtr<FakeResourceRequest>::adopt(new FakeResourceRequest(uri));
    if (resource_)
      resource_->Invoke(this, args.get());
    // Keeps the response alive after the arguments are gone. The returned pointer holds no
    // reference of its own: it is good until the next request_resource() or the end of this web
    // view.
    last_response_ = args->response;
    // Valid only for responses made by FakeEnvironment, as the cast is not checked.
    return static_cast<FakeResponse*>(last_response_.get());
  }

 private:
  template <typename Handler>
  HRESULT keep(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
    // A second handler for the same event replaces the first, where the real web view would call
    // both.
    slot = ComPtr<Handler>::share(handler);
    // Counted up before use, so the first token is 1 and 0 is never handed out; a test can tell a
    // filled token from an untouched one.
    token->value = ++next_token_;
    return S_OK;
  }

  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_;
  ComPtr<ICoreWebView2WebResourceResponse> last_response_;
  std::vector<ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>>
      scripts_added_;
  INT64 next_token_ = 0;
};

}  // namespace varnok::host::testing
