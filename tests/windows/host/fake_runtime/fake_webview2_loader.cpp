// A stand-in for WebView2Loader.dll and the runtime behind it, put beside a copy of the real
// window program. It writes each call the program makes to the file named by
// VARNOK_FAKE_WEBVIEW2_LOG, one line each, and answers as the runtime would in the way
// VARNOK_FAKE_WEBVIEW2 names:
//   ok                every creation succeeds
//   denied-once       the first environment fails with access denied (a data folder still held)
//   failing           every environment fails with access denied
//   broken            every environment fails with E_FAIL, which no retry mends
//   held=N            environments fail with ERROR_INVALID_STATE (the folder in use by another
//                     copy's browser) until N seconds after the first attempt
//   page-crash        all succeeds, then the page's renderer process ends after the navigation
//   browser-exit      all succeeds, then the browser process ends after the first navigation
//   page-and-browser  both end together after the first navigation, reported back to back
//   hang              the page is reported unresponsive four times, 0.7 s apart, until a reload
//   slow-exit         the browser process ends 1.5 s after its last web view closed
//   command           after the navigation the page starts a download from the address in
//                     VARNOK_FAKE_WEBVIEW2_URL, which a test server never answers
//   command-then-browser-exit
//                     the same download, then the browser process ends; the page of the next
//                     web view cancels the download, whose answer then comes late
//   flash             after the navigation the page starts a flash of the image in
//                     VARNOK_FAKE_WEBVIEW2_IMAGE onto PhysicalDrive9
// Each web view is numbered from 1 in the order made; the scripts the host runs in one are
// logged as "script N".
// Like the runtime, it answers from the caller's message loop, never inside the call, and its
// browser process ends (BrowserProcessExited) shortly after its last web view has closed.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "webview2_stubs.h"

namespace {

using namespace varnok::host::testing;

std::string mode() {
  const char* value = std::getenv("VARNOK_FAKE_WEBVIEW2");
  return value != nullptr ? value : "ok";
}

void record(const std::wstring& line) {
  const wchar_t* path = _wgetenv(L"VARNOK_FAKE_WEBVIEW2_LOG");
  if (path == nullptr)
    return;
  const std::wstring text = line + L"\n";
  std::string bytes(text.size() * 4, '\0');
  bytes.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, nullptr)));
  // Opened and closed per line, so the test reads every line while the program runs.
  if (FILE* log = _wfopen(path, L"ab")) {
    std::fwrite(bytes.data(), 1, bytes.size(), log);
    std::fclose(log);
  }
}

// Work run from the message loop of the thread that asked: a timer without a window, whose
// procedure the loop's DispatchMessage calls.
std::map<UINT_PTR, std::function<void()>>& pending() {
  static std::map<UINT_PTR, std::function<void()>> tasks;
  return tasks;
}

void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  const auto found = pending().find(id);
  if (found == pending().end())
    return;
  const std::function<void()> task = std::move(found->second);
  pending().erase(found);
  task();
}

void later(std::function<void()> task, UINT delay_ms = 10) {
  pending()[SetTimer(nullptr, 0, delay_ms, run_later)] = std::move(task);
}

// N of "held=N", or -1.
int held_seconds() {
  const std::string m = mode();
  return m.rfind("held=", 0) == 0 ? std::atoi(m.c_str() + 5) : -1;
}

HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  CopyMemory(*out, text.c_str(), bytes);
  return S_OK;
}

class Settings final : public StubICoreWebView2Settings6 {
 public:
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) override {
    record(enabled ? L"shortcuts on" : L"shortcuts off");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL enabled) override {
    record(enabled ? L"pinch on" : L"pinch off");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL enabled) override {
    record(enabled ? L"swipe on" : L"swipe off");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
    record(enabled ? L"zoom on" : L"zoom off");
    return S_OK;
  }
};

class Failure final : public StubICoreWebView2ProcessFailedEventArgs {
 public:
  explicit Failure(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class BrowserExit final : public StubICoreWebView2BrowserProcessExitedEventArgs {};

// A message the page's host script posts, from the page's own address.
class PageMessage final : public StubICoreWebView2WebMessageReceivedEventArgs {
 public:
  explicit PageMessage(std::wstring text) : text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    return co_string(L"https://varnok.invalid/index.html", source);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    return co_string(text_, text);
  }

 private:
  std::wstring text_;
};

std::wstring invoke_message(int id, const std::wstring& command, const std::wstring& args) {
  return L"{\"id\":" + std::to_wstring(id) + L",\"op\":\"invoke\",\"args\":{\"command\":\"" +
         command + L"\",\"args\":" + args + L"}}";
}

std::wstring download_message() {
  const wchar_t* url = _wgetenv(L"VARNOK_FAKE_WEBVIEW2_URL");
  return invoke_message(1, L"download_varnok_version",
                        L"{\"request\":{\"versionName\":\"9.9.9\",\"url\":\"" +
                            std::wstring(url != nullptr ? url : L"http://127.0.0.1:9/none") +
                            L"\"}}");
}

// JSON text of a Windows path: its backslashes doubled.
std::wstring json_text(std::wstring text) {
  for (std::size_t at = text.find(L'\\'); at != std::wstring::npos; at = text.find(L'\\', at + 2))
    text.insert(at, 1, L'\\');
  return text;
}

std::wstring flash_message() {
  const wchar_t* image = _wgetenv(L"VARNOK_FAKE_WEBVIEW2_IMAGE");
  return invoke_message(1, L"start_flash",
                        L"{\"request\":{\"imagePath\":\"" +
                            json_text(image != nullptr ? image : L"") +
                            L"\",\"targetDevice\":\"PhysicalDrive9\",\"ssid\":\"\","
                            L"\"password\":\"\"}}");
}

// Raises an event the host has a handler for, as the runtime does: with arguments made for it.
template <typename Handler, typename Sender, typename Args>
void raise(Handler* handler, Sender* sender, Args* args) {
  if (handler != nullptr)
    handler->Invoke(sender, args);
  args->Release();
}

int navigations = 0;
int views_made = 0;

class WebView final : public StubICoreWebView2_4 {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    record(L"add-script");
    if (done != nullptr) {
      done->AddRef();
      later([done] {
        record(L"script-added");
        done->Invoke(S_OK, L"script-1");
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record(L"navigate " + std::wstring(uri));
    const bool first = ++navigations == 1;
    const std::string m = mode();
    if (first && (m == "command" || m == "command-then-browser-exit"))
      later([this] { post(L"download posted", download_message()); });
    if (first && m == "flash")
      later([this] { post(L"flash posted", flash_message()); });
    if (first && m == "command-then-browser-exit")
      later([this] {
        fail(L"browser-exit", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      });
    if (!first && m == "command-then-browser-exit")
      later([this] { post(L"cancel posted", invoke_message(2, L"cancel_download", L"null")); });
    if (m == "page-crash")
      later(
          [this] { fail(L"page-crash", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); });
    if (first && m == "browser-exit")
      later([this] {
        fail(L"browser-exit", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      });
    if (first && m == "page-and-browser") {
      later([this] {
        fail(L"page-crash", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        fail(L"browser-exit", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      });
    }
    if (first && m == "hang")
      hang(1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    record(L"reload");
    reloaded_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler*,
                                                 EventRegistrationToken* token) override {
    record(L"downloads watched");
    return registered(token);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    record(L"script " + std::to_wstring(id_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    handler->AddRef();
    failed_ = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    handler->AddRef();
    messages_ = handler;
    return registered(token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    if (messages_ != nullptr)
      messages_->Release();
    messages_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken* token) override {
    return registered(token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                   EventRegistrationToken* token) override {
    return registered(token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                   EventRegistrationToken* token) override {
    return registered(token);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken* token) override {
    record(L"permissions watched");
    return registered(token);
  }

 private:
  static HRESULT registered(EventRegistrationToken* token) {
    token->value = 1;
    return S_OK;
  }
  void post(const wchar_t* what, const std::wstring& message) {
    record(what);
    raise(messages_, this, new PageMessage(message));
  }
  void fail(const wchar_t* what, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    record(what);
    raise(failed_, this, new Failure(kind));
  }
  // Reported again and again while the page hangs, as the runtime does; a reload ends the hang.
  void hang(int report) {
    later(
        [this, report] {
          if (reloaded_)
            return;
          fail((L"unresponsive " + std::to_wstring(report)).c_str(),
               COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
          if (report < 4)
            hang(report + 1);
        },
        700);
  }

  ICoreWebView2ProcessFailedEventHandler* failed_ = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* messages_ = nullptr;
  bool reloaded_ = false;
  int id_ = ++views_made;
};

class Environment;
void controller_closed(Environment* environment);

class Controller final : public StubICoreWebView2Controller4 {
 public:
  explicit Controller(Environment* environment) : environment_(environment) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    record(L"move-focus");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    record(L"position-changed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(L"close");
    controller_closed(environment_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allowed) override {
    record(allowed ? L"drop on" : L"drop off");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return S_OK; }

 private:
  WebView* view_ = new WebView();
  Environment* environment_;
};

class Environment final : public StubICoreWebView2Environment5 {
 public:
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override {
    record(L"browser-exit watched");
    handler->AddRef();
    exited_ = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken) override {
    return S_OK;
  }
  // The browser process ends once its last web view has closed.
  void closed() {
    AddRef();
    later(
        [this] {
          record(L"browser-exited");
          raise(exited_, this, new BrowserExit());
          Release();
        },
        mode() == "slow-exit" ? 1500 : 50);
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    record(L"create-controller");
    done->AddRef();
    AddRef();
    later([this, done] {
      Controller* controller = new Controller(this);
      done->Invoke(S_OK, controller);
      controller->Release();
      done->Release();
    });
    return S_OK;
  }

 private:
  ICoreWebView2BrowserProcessExitedEventHandler* exited_ = nullptr;
};

void controller_closed(Environment* environment) {
  environment->closed();
}

int environments_made = 0;
DWORD first_environment_at = 0;

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  record(L"version");
  return co_string(L"120.0.0.0-fake", version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record(L"create-environment " +
         std::wstring(user_data_folder != nullptr ? user_data_folder : L"(none)"));
  const int attempt = ++environments_made;
  if (attempt == 1)
    first_environment_at = GetTickCount();
  HRESULT refusal = S_OK;
  if (mode() == "failing" || (mode() == "denied-once" && attempt == 1))
    refusal = E_ACCESSDENIED;
  if (mode() == "broken")
    refusal = E_FAIL;
  if (held_seconds() >= 0 &&
      GetTickCount() - first_environment_at < static_cast<DWORD>(held_seconds()) * 1000)
    refusal = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  done->AddRef();
  later([done, refusal] {
    if (FAILED(refusal)) {
      done->Invoke(refusal, nullptr);
    } else {
      Environment* environment = new Environment();
      done->Invoke(S_OK, environment);
      environment->Release();
    }
    done->Release();
  });
  return S_OK;
}
