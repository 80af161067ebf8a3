#include "host/webview2/webview2_host.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/dispatcher.h"
#include "core/app/task_runner.h"
#include "host/common/app_context.h"
#include "host/common/page_event_sink.h"
#include "host/webview2/com_callback.h"
#include "host/webview2/dpi.h"
#include "host/webview2/main_window.h"
#include "host/webview2/page_resources.h"
#include "host/webview2/startup_messages.h"
#include "host/webview2/webview2_loader.h"
#include "host/webview2/webview_bridge.h"
#include "host/webview2/wide_text.h"
#include "host/webview2/win32_host_window.h"

namespace varnok::host {
namespace {

constexpr const wchar_t* kApplicationFolder = L"com.morvane.varnokflasher";
// The canvas colour, shown by the web view until the page has drawn.
constexpr COREWEBVIEW2_COLOR kCanvas{255, 0x17, 0x1a, 0x1f};

[[noreturn]] void fatal(const std::string& message) {
  show_fatal_message(message);
  std::exit(EXIT_FAILURE);
}

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// The program's arguments without its own name, as UTF-8.
std::vector<std::string> command_line_arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words != nullptr && i < count; ++i)
    arguments.push_back(to_utf8(words[i]));
  LocalFree(words);
  return arguments;
}

// The web view's own data (the page's remembered choices among it) under the user's local
// application data, so the program's folder may be read-only.
std::wstring user_data_folder() {
  PWSTR base = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)))
    folder = std::wstring(base) + L"\\" + kApplicationFolder;
  CoTaskMemFree(base);
  return folder;
}

ContextBuild build_context(const HostSetup& setup, SharedState& shared, PageFileSource& files) {
  files = page_files_from_resources();
  if (!files.find("/index.html"))
    return tl::unexpected<std::string>("the page files have no index.html");
  if (files.host_script.empty())
    return tl::unexpected<std::string>("the host script is missing");
  return setup.make_bodies(shared);
}

// The open window with its web view; made once the web view exists.
struct Session {
  MainWindow& window;
  CommandDispatcher& dispatcher;
  PageEventSink& events;
  PageFileSource files;
  Win32HostWindow host_window;
  ComPtr<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewBridge> bridge;
};

void fit_to_window(ICoreWebView2Controller* controller, RECT client) {
  controller->put_Bounds(client);
}

HRESULT on_controller(Session& session, ICoreWebView2Environment* environment, HRESULT result,
                      ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr)
    fatal("failed to run the application: the web view could not be created (" +
          hresult_text(result) + ")");
  session.controller = ComPtr<ICoreWebView2Controller>::share(controller);
  if (auto coloured = session.controller.query<ICoreWebView2Controller2>())
    coloured->put_DefaultBackgroundColor(kCanvas);
  // A file dropped onto the window neither replaces the page nor reaches it.
  if (auto dropping = session.controller.query<ICoreWebView2Controller4>())
    dropping->put_AllowExternalDrop(FALSE);
  RECT client{};
  GetClientRect(session.window.handle(), &client);
  fit_to_window(controller, client);
  session.window.on_resize([controller](RECT area) { fit_to_window(controller, area); });
  ComPtr<ICoreWebView2> view;
  controller->get_CoreWebView2(view.put());
  session.bridge = std::make_unique<WebViewBridge>(
      environment, view.get(), session.files, session.dispatcher, session.host_window,
      [&window = session.window](std::function<void()> task) { window.post(std::move(task)); });
  session.events.attach(&session.bridge->bridge());
  if (const HRESULT opened = session.bridge->open_page(); FAILED(opened))
    fatal("failed to run the application: the page could not be opened (" + hresult_text(opened) +
          ")");
  return S_OK;
}

HRESULT on_environment(Session& session, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr)
    fatal("failed to run the application: the web view environment could not be created (" +
          hresult_text(result) + ")");
  const ComPtr env = ComPtr<ICoreWebView2Environment>::share(environment);
  const auto done = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(
      make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [&session, env](HRESULT made, ICoreWebView2Controller* controller) {
            return on_controller(session, env.get(), made, controller);
          }));
  return environment->CreateCoreWebView2Controller(session.window.handle(), done.get());
}

int run_message_loop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace

int run_webview2_host(HostSetup setup) {
  become_dpi_aware();
  // Without the runtime there is nothing to show: say so before any window opens.
  const auto loader = WebView2Loader::load();
  if (!loader) {
    show_unavailable_message(loader.error());
    return EXIT_FAILURE;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    fatal("failed to run the application: COM could not be started");
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  SharedState shared;
  PageFileSource files;
  auto bodies = build_app_context([&] { return build_context(setup, shared, files); });
  if (!bodies)
    fatal(bodies.error());

  auto window = MainWindow::create(GetModuleHandleW(nullptr));
  if (!window)
    fatal("failed to run the application: the window could not be created (error " +
          std::to_string(window.error()) + ")");
  MainWindow& main_window = **window;
  const auto post = [&main_window](std::function<void()> task) {
    main_window.post(std::move(task));
  };
  PageEventSink events(post);
  WorkerPool workers;
  int exit_code = EXIT_SUCCESS;
  // After an elevated copy has started, this copy ends.
  CommandDispatcher dispatcher({std::move(*bodies), shared, events, workers,
                                command_line_arguments(), [&exit_code, &main_window](int code) {
                                  exit_code = code;
                                  main_window.post(
                                      [&main_window] { DestroyWindow(main_window.handle()); });
                                }});
  Session session{main_window,
                  dispatcher,
                  events,
                  std::move(files),
                  Win32HostWindow(main_window.handle(), post),
                  {},
                  nullptr};
  main_window.show();

  const auto environment_done =
      ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(
          make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
              [&session](HRESULT result, ICoreWebView2Environment* environment) {
                return on_environment(session, result, environment);
              }));
  if (const HRESULT started =
          loader->create_environment(user_data_folder(), environment_done.get());
      FAILED(started))
    fatal("failed to run the application: the web view environment could not be started (" +
          hresult_text(started) + ")");
  run_message_loop();

  events.attach(nullptr);
  // Closing the window ends the program at once, also while a flash or download runs: their
  // workers are not waited for.
  if (session.bridge && session.bridge->bridge().commands_in_flight() > 0) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  session.bridge.reset();
  if (session.controller)
    session.controller->Close();
  return exit_code;
}

}  // namespace varnok::host
