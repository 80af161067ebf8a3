#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/app/cancel_flag.h"
#include "core/app/cards_in_use.h"
#include "core/app/command_bodies.h"
#include "core/app/commands.h"
#include "core/app/event_sink.h"
#include "core/app/flash_failure_message.h"
#include "core/app/json_codec.h"
#include "core/app/task_runner.h"

namespace varnok {

// A command's answer: its result, or the failure message the page receives as a JSON string.
using CommandAnswer = tl::expected<Json, std::string>;
using ReplyFn = std::function<void(CommandAnswer)>;

struct DispatcherContext {
  CommandBodies bodies;
  SharedState& shared;
  EventSink& events;
  TaskRunner& workers;
  // The program's command-line arguments, without the program name.
  std::vector<std::string> arguments;
  // Ends the process after the elevated copy has started.
  std::function<void(int exit_code)> exit_process;
};

// The one handler for the page's commands. Inline commands reply before `dispatch` returns;
// blocking ones reply later from a worker thread, and the host hands the reply to its main
// thread.
class CommandDispatcher {
 public:
  explicit CommandDispatcher(DispatcherContext context) : context_(std::move(context)) {}

  // `args_json` is the page's argument object as JSON text; empty when the page passed none.
  void dispatch(std::string_view command, std::string_view args_json, ReplyFn reply);
  // Whether a flash job is writing a card now; a host keeps the page from being replaced then.
  bool is_flashing() const { return cards_in_use_.any(); }
  // Runs is_flash_elevated and relaunch_as_admin, which wait for a PowerShell process, on
  // `runner` instead of the dispatching thread: for a host whose dispatching thread is the one
  // that draws its window. Their answers and the relaunch's exit then come from that runner.
  void run_admin_commands_on(TaskRunner& runner) { admin_runner_ = &runner; }

 private:
  void run_inline(const CommandInfo& info, const ReplyFn& reply);
  void run_admin_command(Command command, const ReplyFn& reply);
  void run_blocking(const CommandInfo& info, const Json& args, ReplyFn reply);

  template <typename Request, typename Body>
  void submit_flash(const CommandInfo& info, const Json& args, Body body, ReplyFn reply);
  template <typename Argument, typename Body>
  void submit(const CommandInfo& info, Argument argument, Body body, ReplyFn reply);

  DispatcherContext context_;
  CardsInUse cards_in_use_;
  TaskRunner* admin_runner_ = nullptr;
};

bool should_reset_preferences(const std::vector<std::string>& arguments);

}  // namespace varnok
