/*
 * Carries a command from its name and JSON argument to the body that does the work, and its result
 * back to the reply. dispatch looks the name up and either answers through run_inline or lets
 * run_blocking decode the argument and submit a task to the workers. Flash commands go through
 * start_flash_job in between, which claims the cards, clears the cancel flag and wraps the body so
 * that its outcome is kept. Tasks can outlive the call that made them, so they own or share what
 * they use, except the event sink, which they hold by reference.
 */
#include "core/app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace varnok {
namespace {

// A start_flash call without its argument reads: invalid args `request` for command `start_flash`:
// missing key `request`.
std::string rejection(const CommandInfo& info, const std::string& why) {
  return "invalid args `" + std::string(info.argument_key) + "` for command `" +
         std::string(info.name) + "`: " + why;
}

std::string not_available(const CommandInfo& info) {
  return "command `" + std::string(info.name) + "` is not available in this build";
}

std::string describe_current_exception() {
  try {
    // Throws the exception being handled once more to learn its type. Call this only inside a
    // catch handler: with no exception in flight, a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The argument object of a command that takes one, decoded strictly.
template <typename Argument>
Decoded<Argument> decode_argument(const CommandInfo& info, const Json& args) {
  if (!args.is_object())
    return tl::unexpected(rejection(info, "expected an argument object"));
  const auto found = args.find(std::string(info.argument_key));
  if (found == args.end()) {
    return tl::unexpected(rejection(info, "missing key `" + std::string(info.argument_key) + "`"));
  }
  return decode<Argument>(*found).map_error(
      [&](const DecodeError& why) { return rejection(info, why); });
}

// run_blocking asks this before it decodes an argument or claims a card, so a missing body is
// reported as such instead of surfacing as an empty std::function called on a worker. Inline
// commands check their own bodies and get false here.
bool has_body(const CommandBodies& bodies, Command command) {
  switch (command) {
    case Command::StartFlash:
      return static_cast<bool>(bodies.start_flash);
    case Command::StartFlashCards:
      return static_cast<bool>(bodies.start_flash_cards);
    case Command::DownloadVarnokVersion:
      return static_cast<bool>(bodies.download_varnok_version);
    case Command::ListCachedVarnokVersions:
      return static_cast<bool>(bodies.list_cached_varnok_versions);
    case Command::ListVarnokVersions:
      return static_cast<bool>(bodies.list_varnok_versions);
    case Command::ListWifiNetworks:
      return static_cast<bool>(bodies.list_wifi_networks);
    case Command::ListFlashTargets:
      return static_cast<bool>(bodies.list_flash_targets);
    case Command::DiagnoseFlashTargets:
      return static_cast<bool>(bodies.diagnose_flash_targets);
    default:
      return false;
  }
}

// Hands the job's answer to the kept outcomes when its body has returned or thrown, before the
// cards are released: a host that sees no flash running finds the outcome in place.
template <typename Request, typename Answer>
struct KeepOutcome {
  // The references hold because this object lives inside one call of the wrapped body: the closure
  // shares ownership of the outcomes, and the request belongs to the caller for that long.
  FlashOutcomes& outcomes;
  FlashOutcomes::Ticket ticket;
  const Request& request;
  tl::expected<Answer, std::string> answer = tl::unexpected(std::string());
  // Reporting from the destructor gives a returned and a thrown ending the same path, after
  // `answer` has been set.
  ~KeepOutcome() { outcomes.job_ended(ticket, kept_outcome(request, std::move(answer))); }
};

// Counts a download while its body runs.
struct CountWhileRunning {
  std::atomic<int>& count;
  explicit CountWhileRunning(std::atomic<int>& running) : count(running) { ++count; }
  // Lowers the count on an exception too, so a failed download does not count as running for good.
  ~CountWhileRunning() { --count; }
};

std::optional<std::string> too_many_cards(const StartFlashCardsRequest& request) {
  // Sixteen targets pass; seventeen give "at most 16 SD cards can be flashed in one run, 17 were
  // given".
  if (request.targets.size() <= kMaxFlashCards)
    return std::nullopt;
  return "at most " + std::to_string(kMaxFlashCards) + " SD cards can be flashed in one run, " +
         std::to_string(request.targets.size()) + " were given";
}

// A flash body that keeps its answer, as its page would have received it, for a page that takes
// the place of a lost one. The job counts as running from here on.
template <typename Request, typename Body>
auto keeping_outcome(const std::shared_ptr<FlashOutcomes>& outcomes, const CommandInfo& info,
                     Body body) {
  const FlashOutcomes::Ticket ticket = outcomes->job_started();
  // `info` is copied because the closure may run after dispatch has returned and its local
  // CommandInfo is gone. The copy's string views point at literals of the command table, which
  // stay valid.
  return [outcomes, ticket, info, body = std::move(body)](const Request& request) {
    using Answer = typename decltype(body(request))::value_type;
    KeepOutcome<Request, Answer> keep{*outcomes, ticket, request};
    try {
      auto result = body(request);
      if (result)
        keep.answer = *result;
      else
        keep.answer = tl::unexpected(start_flash_failure_message(result.error()));
      return result;
    } catch (...) {
      keep.answer =
          tl::unexpected(std::string(info.worker_failure_prefix) + describe_current_exception());
      // submit catches this again and builds the same text for the reply, so the kept outcome and
      // the direct answer agree.
      throw;
    }
  };
}

template <typename T>
CommandAnswer answer(const Result<T>& result) {
  if (!result)
    return tl::unexpected(result.error().message());
  return encode(*result);
}

}  // namespace

// One elevated relaunch at a time: a request made while one runs (a second Start during the
// prompt) waits for that one's answer instead of opening a second prompt, which could start a
// second elevated copy.
struct CommandDispatcher::RelaunchGate {
  // `lock` guards both fields below, which change together: while `running` is true, the replies
  // in `waiting` are owed an answer by the relaunch under way.
  std::mutex lock;
  bool running = false;
  std::vector<ReplyFn> waiting;

  // True when the caller is to run the relaunch; otherwise `reply` waits for the running one.
  bool enter(const ReplyFn& reply) {
    std::lock_guard guard(lock);
    waiting.push_back(reply);
    // The first caller finds false, leaves true behind and gets true back; a second one finds true
    // and gets false. Both replies are already queued, the runner's own included, so answer_all
    // serves them alike.
    return !std::exchange(running, true);
  }
  void answer_all(const CommandAnswer& answer) {
    std::vector<ReplyFn> replies;
    {
      std::lock_guard guard(lock);
      // Taking the list and reopening the gate under one lock keeps a late request from joining a
      // list that nobody will answer: it either gets this answer or starts a relaunch of its own.
      replies.swap(waiting);
      running = false;
    }
    // Called with the lock released, because a reply that asks for another relaunch would
    // otherwise block on this mutex in enter.
    for (const ReplyFn& reply : replies)
      reply(answer);
  }
};

CommandDispatcher::CommandDispatcher(DispatcherContext context)
    : context_(std::move(context)), relaunch_gate_(std::make_shared<RelaunchGate>()) {}

bool should_reset_preferences(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--reset") != arguments.end();
}

void CommandDispatcher::dispatch(std::string_view command, std::string_view args_json,
                                 ReplyFn reply) {
  const std::optional<CommandInfo> info = find_command(command);
  if (!info) {
    reply(tl::unexpected("command " + std::string(command) + " not found"));
    return;
  }
  // Inline commands are answered before any JSON is looked at, so text passed along with them is
  // ignored, as it is below for commands without an argument key.
  if (info->runs == Runs::Inline) {
    run_inline(*info, reply);
    return;
  }
  Json args = Json::object();
  if (!info->argument_key.empty()) {
    // Empty text is not a parse error: a default Json goes on to decode_argument, whose object
    // check words the refusal.
    Decoded<Json> parsed = args_json.empty() ? Decoded<Json>(Json()) : parse_json_strict(args_json);
    if (!parsed) {
      reply(tl::unexpected(rejection(*info, parsed.error())));
      return;
    }
    args = std::move(*parsed);
  }
  run_blocking(*info, args, std::move(reply));
}

void CommandDispatcher::run_inline(const CommandInfo& info, const ReplyFn& reply) {
  const CommandBodies& bodies = context_.bodies;
  switch (info.command) {
    case Command::CancelFlash:
      context_.shared.flash_cancel.request();
      // This reply confirms the request, not the end of the flash: the job stops later, when it
      // next polls the flag.
      reply(Json(nullptr));
      return;
    case Command::CancelDownload:
      context_.shared.download_cancel.request();
      reply(Json(nullptr));
      return;
    case Command::ShouldResetPreferences:
      reply(Json(should_reset_preferences(context_.arguments)));
      return;
    case Command::IsFlashElevated:
      if (!bodies.is_flash_elevated)
        return reply(tl::unexpected(not_available(info)));
      return run_elevation_check(reply);
    case Command::RelaunchAsAdmin:
      if (!bodies.relaunch_as_admin)
        return reply(tl::unexpected(not_available(info)));
      return run_relaunch(reply);
    case Command::TakeFlashOutcome:
      return reply(encode(flash_outcomes_->take()));
    case Command::FindDefaultVarnokImagePath:
      if (!bodies.find_default_varnok_image_path)
        return reply(Json(nullptr));
      return reply(encode(bodies.find_default_varnok_image_path()));
    default:
      return reply(tl::unexpected(not_available(info)));
  }
}

void CommandDispatcher::run_elevation_check(const ReplyFn& reply) {
  auto run = [body = context_.bodies.is_flash_elevated, reply] { reply(answer(body())); };
  // Without an admin runner the check runs on the calling thread, and the reply is made before
  // this returns.
  if (admin_runner_ == nullptr)
    return run();
  try {
    admin_runner_->run(std::move(run));
  } catch (...) {
    reply(tl::unexpected(describe_current_exception()));
  }
}

void CommandDispatcher::run_relaunch(const ReplyFn& reply) {
  // The reply now waits in the gate and is answered by whoever runs the relaunch, so nothing more
  // is done with it here.
  if (!relaunch_gate_->enter(reply))
    return;
  // The closure shares the gate and copies the two functions instead of using `this`, so it does
  // not depend on the dispatcher still existing.
  auto run = [gate = relaunch_gate_, body = context_.bodies.relaunch_as_admin,
              exit_process = context_.exit_process] {
    // Null is the answer for AlreadyElevated; a failure or an exception replaces it.
    CommandAnswer answer = Json(nullptr);
    try {
      const Result<RelaunchOutcome> outcome = body();
      // The gate stays shut: this copy is ending, and must not prompt again meanwhile.
      if (outcome && *outcome == RelaunchOutcome::Started)
        return exit_process(0);
      if (!outcome)
        answer = tl::unexpected(outcome.error().message());
    } catch (...) {
      answer = tl::unexpected(describe_current_exception());
    }
    gate->answer_all(answer);
  };
  if (admin_runner_ == nullptr)
    return run();
  try {
    admin_runner_->run(std::move(run));
  } catch (...) {
    // If the runner throws, the closure may not have run. The gate has to be opened here, or this
    // request and later ones would wait without end.
    relaunch_gate_->answer_all(tl::unexpected(describe_current_exception()));
  }
}

void CommandDispatcher::run_blocking(const CommandInfo& info, const Json& args, ReplyFn reply) {
  const CommandBodies& bodies = context_.bodies;
  // Tasks keep using this sink after the call returns, so it has to outlive them.
  EventSink& events = context_.events;
  // Lets a body without parameters fit submit, which passes one argument to every body;
  // std::monostate fills that place.
  const auto no_argument = [](auto body) { return [body](std::monostate) { return body(); }; };
  if (!has_body(bodies, info.command))
    return reply(tl::unexpected(not_available(info)));
  switch (info.command) {
    case Command::StartFlash: {
      Decoded<StartFlashRequest> request = decode_argument<StartFlashRequest>(info, args);
      if (!request)
        return reply(tl::unexpected(request.error()));
      // Built in a statement of its own, before the request is moved: both go into the same call,
      // where the order of evaluation is not fixed.
      const std::vector<FlashCardTarget> targets{
          {request->target_device, request->target_identity}};
      return start_flash_job(
          info, std::move(*request), targets,
          [body = bodies.start_flash](const StartFlashRequest& r, EventSink& sink,
                                      CardClaims claims) {
            // One target was claimed, so the map holds exactly one entry and begin() is valid.
            return body(r, sink, std::move(claims.begin()->second));
          },
          std::move(reply));
    }
    case Command::StartFlashCards: {
      Decoded<StartFlashCardsRequest> request = decode_argument<StartFlashCardsRequest>(info, args);
      if (!request)
        return reply(tl::unexpected(request.error()));
      if (std::optional<std::string> why = too_many_cards(*request))
        return reply(tl::unexpected(rejection(info, *why)));
      const std::vector<FlashCardTarget> targets = request->targets;
      return start_flash_job(info, std::move(*request), targets, bodies.start_flash_cards,
                             std::move(reply));
    }
    case Command::DownloadVarnokVersion: {
      Decoded<DownloadVersionRequest> request = decode_argument<DownloadVersionRequest>(info, args);
      if (!request)
        return reply(tl::unexpected(request.error()));
      // Cleared before the task is queued, so a cancel that arrives while the download waits for a
      // worker still counts.
      context_.shared.download_cancel.clear();
      return submit(
          info, std::move(*request),
          [body = bodies.download_varnok_version, &events,
           running = downloads_running_](const DownloadVersionRequest& r) {
            // Counts from the moment the worker enters the body; a download still waiting in the
            // queue is not included.
            const CountWhileRunning counting(*running);
            return body(r, events);
          },
          std::move(reply));
    }
    case Command::ListCachedVarnokVersions: {
      auto requests = decode_argument<std::vector<DownloadVersionRequest>>(info, args);
      if (!requests)
        return reply(tl::unexpected(requests.error()));
      return submit(info, std::move(*requests), bodies.list_cached_varnok_versions,
                    std::move(reply));
    }
    case Command::ListVarnokVersions:
      return submit(info, std::monostate{}, no_argument(bodies.list_varnok_versions),
                    std::move(reply));
    case Command::ListWifiNetworks:
      return submit(info, std::monostate{}, no_argument(bodies.list_wifi_networks),
                    std::move(reply));
    case Command::ListFlashTargets:
      return submit(info, std::monostate{}, no_argument(bodies.list_flash_targets),
                    std::move(reply));
    case Command::DiagnoseFlashTargets:
      return submit(info, std::monostate{}, no_argument(bodies.diagnose_flash_targets),
                    std::move(reply));
    default:
      return reply(tl::unexpected(not_available(info)));
  }
}

// One card or several: every card is claimed before any is touched, and a refusal comes before
// the cancel flag is cleared, so the running job stays cancellable. The body alone holds the
// claims and hands them to whatever writes the cards, so a card is free once that lets go of it,
// which for a finished job is before its answer is sent.
template <typename Request, typename Body>
void CommandDispatcher::start_flash_job(const CommandInfo& info, Request request,
                                        const std::vector<FlashCardTarget>& targets, Body body,
                                        ReplyFn reply) {
  // Gathers the claims until the body takes them. If a card is refused, returning destroys the
  // holder and frees those already claimed: with A free and B busy, A is claimed, B refused and A
  // released, and no task is queued.
  auto handed = std::make_shared<CardClaims>();
  for (const FlashCardTarget& target : targets) {
    // A card named twice is claimed once; the job itself refuses the request.
    if (handed->contains(target.device))
      continue;
    std::shared_ptr<CardsInUse::Claim> claim = cards_in_use_.claim(target.device, target.identity);
    if (!claim)
      return reply(tl::unexpected(card_in_use_message(target.device)));
    // Stored as a pointer to const void, the claim still ends through its own destructor, which is
    // what frees the card.
    handed->emplace(target.device, std::move(claim));
  }
  context_.shared.flash_cancel.clear();
  return submit(info, std::move(request),
                keeping_outcome<Request>(
                    flash_outcomes_, info,
                    [body = std::move(body), &events = context_.events, handed](const Request& r) {
                      // Empties the shared holder as the body starts. Otherwise the task object
                      // would keep the cards claimed for as long as it exists, even after the
                      // writer has let go of them.
                      return body(r, events, std::exchange(*handed, {}));
                    }),
                std::move(reply));
}

// Runs the body on a worker and turns its three possible endings into one answer: the encoded
// value, the failure's message, or the command's prefix with the exception's text. A download body
// that throws "disk full" answers "Download task failed: disk full".
template <typename Argument, typename Body>
void CommandDispatcher::submit(const CommandInfo& info, Argument argument, Body body,
                               ReplyFn reply) {
  const bool is_flash =
      info.command == Command::StartFlash || info.command == Command::StartFlashCards;
  const std::string prefix(info.worker_failure_prefix);
  // The reply is shared between the task and this frame, so a worker that cannot be started can
  // still be answered here.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  auto task = [argument = std::move(argument), body = std::move(body), shared_reply, prefix,
               is_flash]() {
    CommandAnswer outcome;
    try {
      auto result = body(argument);
      if (result) {
        outcome = encode(*result);
      } else {
        // Flash failures use the same wording function as keeping_outcome, so a page that collects
        // the outcome later reads what the first page would have received.
        outcome = tl::unexpected(is_flash ? start_flash_failure_message(result.error())
                                          : result.error().message());
      }
    } catch (...) {
      outcome = tl::unexpected(prefix + describe_current_exception());
    }
    (*shared_reply)(std::move(outcome));
  };
  try {
    context_.workers.run(std::move(task));
  } catch (...) {
    (*shared_reply)(tl::unexpected(prefix + describe_current_exception()));
  }
}

}  // namespace varnok
