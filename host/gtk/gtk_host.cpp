/*
 * Runs the program from start to exit. run_gtk_host builds the command bodies before it touches
 * GTK, then creates the event sink, worker pool and dispatcher as locals and lends them to
 * activate through a Session. activate opens the window, joins it to the dispatcher through the
 * bridge and loads the page. When the loop ends, the locals are destroyed in reverse order, or the
 * process exits at once if commands are still running.
 */
#include "host/gtk/gtk_host.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/dispatcher.h"
#include "core/app/task_runner.h"
#include "host/common/app_context.h"
#include "host/common/page_event_sink.h"
#include "host/gtk/desktop_attention.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/main_window.h"
#include "host/gtk/page_files.h"
#include "host/gtk/page_scheme.h"
#include "host/gtk/webkit_bridge.h"

namespace varnok::host {
namespace {

constexpr const char* kApplicationId = "com.morvane.varnokflasher";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "varnok-flasher: %s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

// The page files and the host script are checked first, so a build without them fails before the
// command bodies are made; the error text ends up in fatal.
ContextBuild build_context(const HostSetup& setup, SharedState& shared) {
  if (!register_page_files())
    return tl::unexpected<std::string>("the page files have no index.html");
  if (host_script().empty())
    return tl::unexpected<std::string>("the host script is missing");
  return setup.make_bodies(shared);
}

// Everything the open window needs; made when the application activates.
struct Session {
  // The references are to locals of run_gtk_host, which outlive the main loop; the context and
  // bridge stay empty until activate fills them.
  const HostSetup& setup;
  CommandDispatcher& dispatcher;
  PageEventSink& events;
  WindowFocus& focus;
  ObjectPtr<WebKitWebContext> context;
  std::unique_ptr<WebKitBridge> bridge;
};

void activate(GtkApplication* application, gpointer data) {
  auto* session = static_cast<Session*>(data);
  // GApplication can emit activate more than once; a bridge already made marks the window as open.
  if (session->bridge)
    return;  // one window only
  session->context = create_page_context();
  const bool automation = static_cast<bool>(session->setup.attach_automation);
  const ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const MainWindow window =
      create_main_window(application, session->context.get(), content.get(), automation);
  session->bridge = std::make_unique<WebKitBridge>(window, session->dispatcher);
  session->focus.follow(window.window);
  session->events.attach(&session->bridge->bridge());
  if (automation)
    session->setup.attach_automation(session->context.get(), window.web_view);
  // Loaded once the bridge is made and the event sink attached, so nothing the page does at its
  // start comes before them.
  webkit_web_view_load_uri(window.web_view, std::string(kLinuxPage.entry).c_str());
  gtk_widget_show_all(GTK_WIDGET(window.window));
}

// Builds the context on its own thread with a roomy stack, or stops the program.
CommandBodies build_context_or_stop(const HostSetup& setup, SharedState& shared) {
  auto bodies = build_app_context([&] { return build_context(setup, shared); });
  if (!bodies)
    fatal(bodies.error());
  return std::move(*bodies);
}

}  // namespace

int run_gtk_host(int argc, char** argv, HostSetup setup) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  SharedState shared;
  CommandBodies bodies = build_context_or_stop(setup, shared);
  const auto focus = std::make_shared<WindowFocus>();
  watch_long_jobs(bodies, make_desktop_attention(focus));

  // Tried here so that a missing display gives this message rather than GTK's own failure inside
  // g_application_run.
  if (!gtk_init_check(nullptr, nullptr))
    fatal("failed to run the application: cannot open the display");
  const ObjectPtr<GtkApplication> application(
      gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE));
  g_set_application_name("Varnok Flasher");

  PageEventSink events(post_to_main);
  WorkerPool workers;
  int exit_code = EXIT_SUCCESS;
  GApplication* app = G_APPLICATION(application.get());
  CommandDispatcher dispatcher(
      {std::move(bodies), shared, events, workers, arguments, [&exit_code, app](int code) {
         // The code is stored and the loop stopped on the main thread, whichever thread asked, so
         // exit_code needs no lock.
         post_to_main([&exit_code, app, code] {
           exit_code = code;
           g_application_quit(app);
         });
       }});
  // The administrator check may wait on the system; the window keeps drawing meanwhile.
  dispatcher.run_admin_commands_on(workers);
  Session session{setup, dispatcher, events, *focus, nullptr, nullptr};
  g_signal_connect(application.get(), "activate", G_CALLBACK(activate), &session);
  // Only the program name: "--reset" is the dispatcher's, not GApplication's, to read.
  const int status = g_application_run(app, 1, argv);
  if (status != 0)
    fatal(std::string("failed to run the application: the event loop stopped with status ")
              .append(std::to_string(status)));
  // The sink was declared before the session and outlives its bridge, so it must let go of the
  // pointer first.
  events.attach(nullptr);
  // Closing the window ends the program at once, also while a flash or download runs: their
  // workers are not waited for.
  if (session.bridge && session.bridge->bridge().commands_in_flight() > 0) {
    // _Exit runs no destructors and flushes no streams, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace varnok::host
