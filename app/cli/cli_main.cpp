#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli/cli_app.h"
#include "app/command_wiring.h"
#include "platform/program_start.h"
#include "platform/terminal.h"

namespace {

std::atomic<bool> interrupt_requested{false};

extern "C" void on_interrupt(int) {
  interrupt_requested.store(true);
}

// Forwards the dispatcher's events to the front end, which may not exist yet when the
// dispatcher is built.
class ForwardingEventSink final : public varnok::EventSink {
 public:
  void attach(varnok::cli::CliApp* app) { app_ = app; }
  void emit(std::string_view event, std::string payload_json) noexcept override {
    try {
      if (varnok::cli::CliApp* app = app_.load())
        app->on_event(event, payload_json);
    } catch (...) {
      // Progress output is best effort.
    }
  }

 private:
  std::atomic<varnok::cli::CliApp*> app_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  varnok::restrict_library_search();
  const std::vector<std::string> arguments = varnok::program_arguments(argc, argv);
  const varnok::TextStreams text = varnok::utf8_text_streams();
  const auto parsed = varnok::cli::parse_cli_arguments(arguments);
  if (!parsed) {
    text.err << "varnok-flasher-cli: " << parsed.error() << "\n\n" << varnok::cli::kUsage;
    return varnok::cli::kBadUsage;
  }
  if (parsed->info == varnok::cli::InfoRequest::Help) {
    text.out << varnok::cli::kUsage;
    return varnok::cli::kSuccess;
  }
  if (parsed->info == varnok::cli::InfoRequest::Version) {
    text.out << varnok::cli::version_text() << "\n";
    return varnok::cli::kSuccess;
  }

  varnok::AppOptions options;
  if (parsed->catalogue_base)
    options.catalogue_base_url = *parsed->catalogue_base;
  options.list_all_disks = parsed->all_disks;

  varnok::SharedState shared;
  ForwardingEventSink events;
  varnok::WorkerPool workers;
  varnok::CommandDispatcher dispatcher({varnok::make_command_bodies(shared, options), shared,
                                        events, workers, arguments,
                                        [](int code) { std::exit(code); }});
  varnok::cli::CliApp app(
      dispatcher,
      {std::cin, text.out, text.err, varnok::is_terminal(varnok::StandardStream::Error)},
      interrupt_requested, varnok::make_cached_image_lister(options));
  events.attach(&app);
  std::signal(SIGINT, on_interrupt);
  const int code = app.run(*parsed);
  events.attach(nullptr);
  // A card thread the flash had to leave behind in a transfer the system never returned from may
  // still run. The process ends without its cleanup (static objects, the libraries' exit
  // handlers), which that thread could meet half torn down; the summary is out by then.
  text.out.flush();
  text.err.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
