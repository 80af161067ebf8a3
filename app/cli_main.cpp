/*
 * Runs one named command through the dispatcher and prints its JSON answer on standard output, or
 * its error on standard error. `main` sorts the arguments, then `invoke` builds the state, the
 * event sink and the worker pool and blocks until the command has answered. The exit code is 0 for
 * an answer, 1 for a command error and 2 for bad usage.
 */
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_wiring.h"
#include "core/app/dispatcher.h"

namespace {

constexpr std::string_view kUsage =
    "usage: varnok-flasher-cli invoke COMMAND [JSON-ARGS] [--events]\n"
    "  Runs one command exactly as the page would and prints its JSON answer.\n";

// Prints each event as one JSON line on standard error, as it happens.
class StderrEventSink final : public varnok::EventSink {
 public:
  explicit StderrEventSink(bool enabled) : enabled_(enabled) {}
  void emit(std::string_view event, std::string payload_json) noexcept override {
    if (!enabled_)
      return;
    // The line is written in several pieces, so the lock keeps events from different threads from
    // mixing. The payload is already JSON and goes in unquoted.
    std::lock_guard lock(mutex_);
    std::cerr << R"({"event": )" << varnok::Json(std::string(event)).dump() << R"(, "payload": )"
              << payload_json << "}\n";
  }

 private:
  bool enabled_;
  std::mutex mutex_;
};

int invoke(const std::vector<std::string>& arguments, std::string_view command,
           std::string_view args_json, bool print_events) {
  // Locals are destroyed in reverse order, so the dispatcher goes before the pool, sink and state
  // it was given.
  varnok::SharedState shared;
  StderrEventSink events(print_events);
  varnok::WorkerPool workers;
  varnok::CommandDispatcher dispatcher({varnok::make_command_bodies(shared), shared, events,
                                        workers, arguments, [](int code) { std::exit(code); }});
  std::promise<varnok::CommandAnswer> answer;
  dispatcher.dispatch(command, args_json, [&answer](varnok::CommandAnswer reply) {
    answer.set_value(std::move(reply));
  });
  // Waiting here keeps `answer`, which the callback holds by reference, alive until the reply is
  // set.
  const varnok::CommandAnswer reply = answer.get_future().get();
  if (!reply) {
    std::cerr << reply.error() << "\n";
    return 1;
  }
  std::cout << reply->dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool print_events = false;
  std::vector<std::string> positional;
  for (const std::string& argument : arguments) {
    if (argument == "--events") {
      print_events = true;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 2 || positional.size() > 3 || positional[0] != "invoke") {
    std::cerr << kUsage;
    return 2;
  }
  // Without JSON arguments the command gets an empty string.
  return invoke(arguments, positional[1], positional.size() == 3 ? positional[2] : "",
                print_events);
}
