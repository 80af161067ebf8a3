#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
#include "core/app/flash_outcomes.h"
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
  explicit CommandDispatcher(DispatcherContext context);

  // `args_json` is the page's argument object as JSON text; empty when the page passed none.
  void dispatch(std::string_view command, std::string_view args_json, ReplyFn reply);
  // Whether a flash job is writing a card now; a host keeps the page from being replaced then.
  // A card thread may let go of its card before the job's outcome is kept; a host that sees no
  // flash running must find that outcome in place.
  bool is_flashing() const { return cards_in_use_.any() || flash_outcomes_->any_running(); }
  // Whether a download runs now; a reload would lose its page too.
  bool is_downloading() const { return *downloads_running_ > 0; }
  // The page is gone (its process ended, or it is being replaced): the answers of the flash jobs
  // running now are kept for the next page, which asks with `take_flash_outcome`.
  void page_lost() { flash_outcomes_->page_lost(); }
  // Runs is_flash_elevated and relaunch_as_admin, which wait for a PowerShell process, on
  // `runner` instead of the dispatching thread: for a host whose dispatching thread is the one
  // that draws its window. Their answers and the relaunch's exit then come from that runner.
  void run_admin_commands_on(TaskRunner& runner) { admin_runner_ = &runner; }

 private:
  void run_inline(const CommandInfo& info, const ReplyFn& reply);
  void run_elevation_check(const ReplyFn& reply);
  void run_relaunch(const ReplyFn& reply);
  void run_blocking(const CommandInfo& info, const Json& args, ReplyFn reply);

  template <typename Request, typename Body>
  void start_flash_job(const CommandInfo& info, Request request,
                       const std::vector<FlashCardTarget>& targets, Body body, ReplyFn reply);
  template <typename Argument, typename Body>
  void submit(const CommandInfo& info, Argument argument, Body body, ReplyFn reply);

  DispatcherContext context_;
  CardsInUse cards_in_use_;
  TaskRunner* admin_runner_ = nullptr;
  struct RelaunchGate;
  std::shared_ptr<RelaunchGate> relaunch_gate_;
  std::shared_ptr<FlashOutcomes> flash_outcomes_ = std::make_shared<FlashOutcomes>();
  std::shared_ptr<std::atomic<int>> downloads_running_ = std::make_shared<std::atomic<int>>(0);
};

bool should_reset_preferences(const std::vector<std::string>& arguments);

}  // namespace varnok
