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
#include <chrono>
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
#include "host/webview2/flash_close_guard.h"
#include "host/webview2/main_window.h"
#include "host/webview2/page_resources.h"
#include "host/webview2/process_failure.h"
#include "host/webview2/startup_messages.h"
#include "host/webview2/startup_retry.h"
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
// How long a closing copy waits for its browser processes to let go of the data folder, which an
// elevated copy it has just started is about to open.
constexpr auto kBrowserExitWait = std::chrono::seconds(5);
// How often the window looks whether the flash that holds back the page's return has ended.
constexpr UINT kFlashEndPollMs = 500;

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
  return text;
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
  std::string elevated_as_another_user;  // "yes", "no" or "unknown"

  std::string describe() const {
    return "WebView2 Runtime: " + runtime_version +
           "\nWeb view data folder: " + to_utf8(data_folder) +
           "\nElevated as another user: " + elevated_as_another_user;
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
  StartupRetry retry;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewBridge> bridge;
  // Bridges of web views whose browser process ended: commands they started may still answer.
  std::vector<std::unique_ptr<WebViewBridge>> retired;
  EventRegistrationToken process_failed_token{};
  FailureOffers failures;
  // What brings the page back once the running flash has ended, when a failure came during it.
  std::optional<ProcessFailure> recover_after_flash;
  bool watching_flash_end = false;
  bool browser_exit_watched = false;
  bool browser_exited = false;
};

void start(Session& session);

[[noreturn]] void fatal(const Session& session, const std::string& message) {
  show_fatal_message(message + "\n\n" + session.facts.describe());
  std::exit(EXIT_FAILURE);
}

void failed_to_create(Session& session, const std::string& what, HRESULT result) {
  if (session.retry.should_retry(result)) {
    session.window.post_after(StartupRetry::kDelayMs, [&session] { start(session); });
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

// Brings the page back: a new web view after the browser process ended, else a reload.
void recover(Session& session, ProcessFailure failure) {
  session.dispatcher.page_lost();
  if (failure == ProcessFailure::Browser) {
    // Commands of the old page may still answer; their answers are for a page that is gone, and
    // the new page asks again for what it shows.
    if (session.bridge)
      session.bridge->bridge().detach();
    session.retired.push_back(std::move(session.bridge));
    close_web_view(session);
    session.retry.restart();
    start(session);
    return;
  }
  if (session.bridge)
    session.bridge->reload_page();
}

// A page replaced during a flash would offer Start again while its card is written, so the page
// comes back once the flash has ended; the flash's outcome waits for it in the dispatcher.
void recover_once_flash_ended(Session& session) {
  if (session.dispatcher.is_flashing()) {
    session.window.post_after(kFlashEndPollMs, [&session] { recover_once_flash_ended(session); });
    return;
  }
  session.watching_flash_end = false;
  if (const auto failure = std::exchange(session.recover_after_flash, std::nullopt))
    recover(session, *failure);
}

// Answers one failure; true when the page was brought back or will be.
bool answer_failure(Session& session, ProcessFailure failure) {
  // Already to be brought back once the flash has ended: a hang that goes on asks nothing more.
  if (session.recover_after_flash && failure <= *session.recover_after_flash)
    return true;
  if (session.dispatcher.is_flashing()) {
    session.dispatcher.page_lost();
    tell_reload_after_flash(session.window.handle(), failure);
    session.recover_after_flash = std::max(session.recover_after_flash.value_or(failure), failure);
    if (!std::exchange(session.watching_flash_end, true))
      recover_once_flash_ended(session);
    return true;
  }
  if (!ask_reload(session.window.handle(), failure))
    return false;
  recover(session, failure);
  return true;
}

// One box at a time: reports that come while a box is open are looked at once it has closed.
void ask_about_failures(Session& session) {
  while (const auto failure = session.failures.next_question())
    session.failures.answered(answer_failure(session, *failure));
}

HRESULT watch_processes(Session& session, ICoreWebView2* view) {
  const auto handler = ComPtr<ICoreWebView2ProcessFailedEventHandler>::adopt(
      make_callback<ICoreWebView2ProcessFailedEventHandler>(
          [&session](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind)))
              return S_OK;
            // Other helper processes are restarted by the runtime itself.
            const auto failure = failure_of(kind);
            if (!failure)
              return S_OK;
            if (*failure != ProcessFailure::Unresponsive)
              session.dispatcher.page_lost();
            session.failures.report(*failure, FailureOffers::Clock::now());
            // From the message loop, after the reports that came together with this one.
            session.window.post([&session] { ask_about_failures(session); });
            return S_OK;
          }));
  return view->add_ProcessFailed(handler.get(), &session.process_failed_token);
}

// Lets the closing copy know when its browser processes have let go of the data folder.
void watch_browser_exit(Session& session) {
  const auto environment = session.environment.query<ICoreWebView2Environment5>();
  if (!environment || session.browser_exit_watched)
    return;
  const auto exited = ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>::adopt(
      make_callback<ICoreWebView2BrowserProcessExitedEventHandler>(
          [&session, watched = session.environment.get()](
              ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
            // The browser of a web view replaced earlier says nothing about the current one.
            if (watched == session.environment.get())
              session.browser_exited = true;
            return S_OK;
          }));
  EventRegistrationToken token{};
  session.browser_exit_watched =
      SUCCEEDED(environment->add_BrowserProcessExited(exited.get(), &token));
}

void wait_for_browser_exit(Session& session) {
  if (!session.browser_exit_watched)
    return;
  const auto deadline = std::chrono::steady_clock::now() + kBrowserExitWait;
  while (!session.browser_exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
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
  ComPtr<ICoreWebView2> view;
  if (const HRESULT got = controller->get_CoreWebView2(view.put()); FAILED(got) || !view) {
    close_web_view(session);
    failed_to_create(session, "the web view could not be created", FAILED(got) ? got : E_POINTER);
    return S_OK;
  }
  RECT client{};
  GetClientRect(session.window.handle(), &client);
  controller->put_Bounds(client);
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
  session.environment = env;
  session.browser_exit_watched = false;
  session.browser_exited = false;
  watch_browser_exit(session);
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
                     windows::describe(windows::elevated_as_another_user())};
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
  CommandDispatcher dispatcher({std::move(*bodies), shared, events, workers, setup.arguments,
                                [&exit_code, &main_window](int code) {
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
                  StartupRetry(),
                  {},
                  {},
                  nullptr,
                  {},
                  {},
                  {},
                  std::nullopt,
                  false,
                  false,
                  false};
  // The window would freeze while PowerShell answers them, at every start and Start.
  dispatcher.run_admin_commands_on(workers);
  session.host_window.after_dialog([&session] { focus_page(session); });
  follow_window(main_window, session);
  const FlashCloseGuard close_guard(main_window,
                                    {[&dispatcher] { return dispatcher.is_flashing(); },
                                     [&shared] { shared.flash_cancel.request(); }});
  // Until the web view covers it; retries after a relaunch may take a few seconds.
  main_window.set_status(L"Starting Varnok Flasher...");
  main_window.show();
  start(session);
  run_message_loop();
  // A download ends with the window, at once; otherwise the next copy (an elevated one this copy
  // has just started) finds the data folder free.
  if (!dispatcher.is_flashing() && !dispatcher.is_downloading())
    wait_for_browser_exit(session);

  events.attach(nullptr);
  // A download ends with the window, and a resumable part stays. A flash has ended before its
  // window closed, unless the session ended before the stopped flash reached its cancel point:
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
