#include "host/webview2/webview2_host.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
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
#include "host/webview2/process_failure.h"
#include "host/webview2/startup_messages.h"
#include "host/webview2/taskbar_attention.h"
#include "host/webview2/webview2_loader.h"
#include "host/webview2/webview_bridge.h"
#include "host/webview2/wide_text.h"
#include "host/webview2/win32_host_window.h"
#include "platform/windows/desktop_user.h"

namespace varnok::host {
namespace {

constexpr const wchar_t* kApplicationFolder = L"com.morvane.varnokflasher";
// The canvas colour, shown by the web view until the page has drawn.
constexpr COREWEBVIEW2_COLOR kCanvas{255, 0x17, 0x1a, 0x1f};
// A copy that has just ended may still hold the data folder (its browser processes end after it
// does), so a failed creation is tried again a few times before it counts.
constexpr int kCreationRetries = 3;
constexpr UINT kRetryDelayMs = 1000;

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

// The web view's own data (the page's remembered choices among it) under the local application
// data of the desktop's user, so the program's folder may be read-only and the web view's
// processes, which run as that user, can write it also when this copy is elevated as another.
std::wstring user_data_folder() {
  const auto base = windows::desktop_user_folder(FOLDERID_LocalAppData);
  return base ? (*base / kApplicationFolder).wstring() : std::wstring();
}

ContextBuild build_context(const HostSetup& setup, SharedState& shared, PageFileSource& files) {
  files = page_files_from_resources();
  if (!files.find("/index.html"))
    return tl::unexpected<std::string>("the page files have no index.html");
  if (files.host_script.empty())
    return tl::unexpected<std::string>("the host script is missing");
  return setup.make_bodies(shared);
}

// What a field report needs to tell a broken set-up from a broken program.
struct StartupFacts {
  std::string runtime_version;
  std::wstring data_folder;
  bool elevated_as_another_user = false;

  std::string describe() const {
    return "WebView2 Runtime: " + runtime_version +
           "\nWeb view data folder: " + to_utf8(data_folder) +
           "\nElevated as another user: " + (elevated_as_another_user ? "yes" : "no");
  }
};

// The open window with its web view; the web view is made, and made again after its browser
// process ended, by `start`.
struct Session {
  MainWindow& window;
  CommandDispatcher& dispatcher;
  PageEventSink& events;
  PageFileSource files;
  Win32HostWindow host_window;
  const WebView2Loader& loader;
  StartupFacts facts;
  int retries_left = kCreationRetries;
  ComPtr<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewBridge> bridge;
  // Bridges of web views whose browser process ended: commands they started may still answer.
  std::vector<std::unique_ptr<WebViewBridge>> retired;
  EventRegistrationToken process_failed_token{};
};

void start(Session& session);

[[noreturn]] void fatal(const Session& session, const std::string& message) {
  show_fatal_message(message + "\n\n" + session.facts.describe());
  std::exit(EXIT_FAILURE);
}

void failed_to_create(Session& session, const std::string& what, HRESULT result) {
  if (session.retries_left-- > 0) {
    session.window.post_after(kRetryDelayMs, [&session] { start(session); });
    return;
  }
  fatal(session, "failed to run the application: " + what + " (" + hresult_text(result) + ")");
}

void focus_page(const Session& session) {
  if (session.controller)
    session.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void close_web_view(Session& session) {
  if (!session.controller)
    return;
  session.controller->Close();
  session.controller = {};
}

// Offers to bring the page back after its process ended; refused while a card is being
// flashed, whose job runs in this process and goes on.
void offer_reload(Session& session, ProcessFailure failure) {
  if (session.dispatcher.is_flashing()) {
    if (ask_reload_after_flash(session.window.handle(), failure))
      offer_reload(session, failure);
    return;
  }
  if (!ask_reload(session.window.handle(), failure))
    return;
  if (failure == ProcessFailure::Browser) {
    session.retired.push_back(std::move(session.bridge));
    close_web_view(session);
    session.retries_left = kCreationRetries;
    start(session);
    return;
  }
  ComPtr<ICoreWebView2> view;
  if (session.controller && SUCCEEDED(session.controller->get_CoreWebView2(view.put())) && view)
    view->Reload();
}

HRESULT watch_processes(Session& session, ICoreWebView2* view) {
  const auto handler = ComPtr<ICoreWebView2ProcessFailedEventHandler>::adopt(
      make_callback<ICoreWebView2ProcessFailedEventHandler>(
          [&session](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind)))
              return S_OK;
            // Other helper processes are restarted by the runtime itself.
            if (const auto failure = failure_of(kind))
              session.window.post([&session, failure] { offer_reload(session, *failure); });
            return S_OK;
          }));
  return view->add_ProcessFailed(handler.get(), &session.process_failed_token);
}

HRESULT on_controller(Session& session, ICoreWebView2Environment* environment, HRESULT result,
                      ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    failed_to_create(session, "the web view could not be created", result);
    return S_OK;
  }
  session.controller = ComPtr<ICoreWebView2Controller>::share(controller);
  if (auto coloured = session.controller.query<ICoreWebView2Controller2>())
    coloured->put_DefaultBackgroundColor(kCanvas);
  // A file dropped onto the window neither replaces the page nor reaches it.
  if (auto dropping = session.controller.query<ICoreWebView2Controller4>())
    dropping->put_AllowExternalDrop(FALSE);
  RECT client{};
  GetClientRect(session.window.handle(), &client);
  controller->put_Bounds(client);
  ComPtr<ICoreWebView2> view;
  controller->get_CoreWebView2(view.put());
  session.bridge = std::make_unique<WebViewBridge>(
      environment, view.get(), session.files, session.dispatcher, session.host_window,
      [&window = session.window](std::function<void()> task) { window.post(std::move(task)); });
  session.events.attach(&session.bridge->bridge());
  watch_processes(session, view.get());
  const auto page_failed = [&session](HRESULT failure) {
    fatal(session, "failed to run the application: the page could not be opened (" +
                       hresult_text(failure) + ")");
  };
  if (const HRESULT opened = session.bridge->open_page(page_failed); FAILED(opened))
    page_failed(opened);
  focus_page(session);
  return S_OK;
}

HRESULT on_environment(Session& session, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    failed_to_create(session, "the web view environment could not be created", result);
    return S_OK;
  }
  const ComPtr env = ComPtr<ICoreWebView2Environment>::share(environment);
  const auto done = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(
      make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [&session, env](HRESULT made, ICoreWebView2Controller* controller) {
            return on_controller(session, env.get(), made, controller);
          }));
  if (const HRESULT started =
          environment->CreateCoreWebView2Controller(session.window.handle(), done.get());
      FAILED(started))
    failed_to_create(session, "the web view could not be created", started);
  return S_OK;
}

void start(Session& session) {
  const auto environment_done =
      ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(
          make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
              [&session](HRESULT result, ICoreWebView2Environment* environment) {
                return on_environment(session, result, environment);
              }));
  if (const HRESULT started =
          session.loader.create_environment(session.facts.data_folder, environment_done.get());
      FAILED(started))
    failed_to_create(session, "the web view environment could not be started", started);
}

void follow_window(MainWindow& window, Session& session) {
  window.on_resize([&session](RECT area) {
    if (session.controller)
      session.controller->put_Bounds(area);
  });
  // Popups of the page (the lists' dropdowns) open where the window is now.
  window.on_move([&session] {
    if (session.controller)
      session.controller->NotifyParentWindowPositionChanged();
  });
  window.on_focus([&session] { focus_page(session); });
  // The web view goes before its parent window, so its browser processes let go of the data
  // folder for the next copy (an elevated relaunch opens it moments later).
  window.on_destroy([&session] { close_web_view(session); });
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
  if (windows::process_is_elevated())
    clear_webview2_overrides();
  // Without the runtime there is nothing to show: say so before any window opens.
  const auto loader = WebView2Loader::load();
  if (!loader) {
    show_unavailable_message(loader.error());
    return EXIT_FAILURE;
  }
  StartupFacts facts{loader->runtime_version(), user_data_folder(),
                     windows::elevated_as_another_user()};
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    show_fatal_message("failed to run the application: COM could not be started");
    return EXIT_FAILURE;
  }
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  SharedState shared;
  PageFileSource files;
  auto bodies = build_app_context([&] { return build_context(setup, shared, files); });
  if (!bodies) {
    show_fatal_message(bodies.error());
    return EXIT_FAILURE;
  }

  auto window = MainWindow::create(GetModuleHandleW(nullptr));
  if (!window) {
    show_fatal_message("failed to run the application: the window could not be created (error " +
                       std::to_string(window.error()) + ")");
    return EXIT_FAILURE;
  }
  MainWindow& main_window = **window;
  const auto post = [&main_window](std::function<void()> task) {
    main_window.post(std::move(task));
  };
  const auto taskbar = std::make_shared<TaskbarAttention>();
  taskbar->attach(main_window.handle(), post);
  watch_long_jobs(*bodies, taskbar);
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
                  {main_window.handle(), post},
                  *loader,
                  std::move(facts),
                  kCreationRetries,
                  {},
                  nullptr,
                  {},
                  {}};
  // The window would freeze while PowerShell answers them, at every start and Start.
  dispatcher.run_admin_commands_on(workers);
  session.host_window.after_dialog([&session] { focus_page(session); });
  follow_window(main_window, session);
  main_window.show();
  start(session);
  run_message_loop();

  events.attach(nullptr);
  // Closing the window ends the program at once, also while a flash or download runs: their
  // workers are not waited for.
  const auto busy = [](const std::unique_ptr<WebViewBridge>& bridge) {
    return bridge && bridge->bridge().commands_in_flight() > 0;
  };
  if (busy(session.bridge) || std::any_of(session.retired.begin(), session.retired.end(), busy)) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  session.bridge.reset();
  session.retired.clear();
  return exit_code;
}

}  // namespace varnok::host
