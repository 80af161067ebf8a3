// A stand-in for WebView2Loader.dll and the runtime behind it, put beside a copy of the real
// window program. It writes each call the program makes to the file named by
// VARNOK_FAKE_WEBVIEW2_LOG, one line each, and answers as the runtime would in the way
// VARNOK_FAKE_WEBVIEW2 names:
//   ok           every creation succeeds
//   denied-once  the first environment fails with access denied (a data folder still held)
//   failing      every environment fails with access denied
//   page-crash   all succeeds, then the page's renderer process ends after the navigation
// Like the runtime, it answers from the caller's message loop, never inside the call.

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

void later(std::function<void()> task) {
  pending()[SetTimer(nullptr, 0, 10, run_later)] = std::move(task);
}

HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  CopyMemory(*out, text.c_str(), bytes);
  return S_OK;
}

class Settings final : public StubICoreWebView2Settings {
 public:
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
    record(enabled ? L"zoom on" : L"zoom off");
    return S_OK;
  }
};

class PageCrash final : public StubICoreWebView2ProcessFailedEventArgs {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    return S_OK;
  }
};

class WebView final : public StubICoreWebView2 {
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
    if (mode() == "page-crash" && failed_ != nullptr) {
      later([this] {
        record(L"page-crash");
        PageCrash* args = new PageCrash();
        failed_->Invoke(this, args);
        args->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    record(L"reload");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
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
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                   EventRegistrationToken* token) override {
    return registered(token);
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
  ICoreWebView2ProcessFailedEventHandler* failed_ = nullptr;
};

class Controller final : public StubICoreWebView2Controller {
 public:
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
    return S_OK;
  }

 private:
  WebView* view_ = new WebView();
};

class Environment final : public StubICoreWebView2Environment {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    record(L"create-controller");
    done->AddRef();
    later([done] {
      Controller* controller = new Controller();
      done->Invoke(S_OK, controller);
      controller->Release();
      done->Release();
    });
    return S_OK;
  }
};

int environments_made = 0;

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
  const bool refused = mode() == "failing" || (mode() == "denied-once" && attempt == 1);
  done->AddRef();
  later([done, refused] {
    if (refused) {
      done->Invoke(E_ACCESSDENIED, nullptr);
    } else {
      Environment* environment = new Environment();
      done->Invoke(S_OK, environment);
      environment->Release();
    }
    done->Release();
  });
  return S_OK;
}
