#include "core/app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace varnok {
namespace {

std::string rejection(const CommandInfo& info, const std::string& why) {
  return "invalid args `" + std::string(info.argument_key) + "` for command `" +
         std::string(info.name) + "`: " + why;
}

std::string not_available(const CommandInfo& info) {
  return "command `" + std::string(info.name) + "` is not available in this build";
}

std::string describe_current_exception() {
  try {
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

bool has_body(const CommandBodies& bodies, Command command) {
  switch (command) {
    case Command::StartFlash:
      return static_cast<bool>(bodies.start_flash);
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

// Frees a card when the job's body has returned, before its answer is sent.
struct ReleaseWhenDone {
  CardsInUse::Claim& claim;
  ~ReleaseWhenDone() { claim.release(); }
};

template <typename T>
CommandAnswer answer(const Result<T>& result) {
  if (!result)
    return tl::unexpected(result.error().message());
  return encode(*result);
}

}  // namespace

bool should_reset_preferences(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--reset") != arguments.end();
}

std::string start_flash_failure_message(const AppError& error) {
  const bool command_needs_elevation = error.kind() == ErrorKind::CommandFailed &&
                                       error.detail().find("(os error 740)") != std::string::npos;
  const IoError* io = error.io_error();
  const bool io_needs_elevation = io != nullptr && io->os_code() == 740;
  if (command_needs_elevation || io_needs_elevation) {
    return std::string(kElevationRequiredMessage);
  }
  return error.message();
}

void CommandDispatcher::dispatch(std::string_view command, std::string_view args_json,
                                 ReplyFn reply) {
  const std::optional<CommandInfo> info = find_command(command);
  if (!info) {
    reply(tl::unexpected("command " + std::string(command) + " not found"));
    return;
  }
  if (info->runs == Runs::Inline) {
    run_inline(*info, reply);
    return;
  }
  Json args = Json::object();
  if (!info->argument_key.empty()) {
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
      return run_admin_command(info.command, reply);
    case Command::RelaunchAsAdmin:
      if (!bodies.relaunch_as_admin)
        return reply(tl::unexpected(not_available(info)));
      return run_admin_command(info.command, reply);
    case Command::FindDefaultVarnokImagePath:
      if (!bodies.find_default_varnok_image_path)
        return reply(Json(nullptr));
      return reply(encode(bodies.find_default_varnok_image_path()));
    default:
      return reply(tl::unexpected(not_available(info)));
  }
}

void CommandDispatcher::run_admin_command(Command command, const ReplyFn& reply) {
  auto run = [command, bodies = context_.bodies, exit_process = context_.exit_process, reply] {
    if (command == Command::IsFlashElevated)
      return reply(answer(bodies.is_flash_elevated()));
    const Result<RelaunchOutcome> outcome = bodies.relaunch_as_admin();
    if (!outcome)
      return reply(tl::unexpected(outcome.error().message()));
    if (*outcome == RelaunchOutcome::Started)
      return exit_process(0);
    return reply(Json(nullptr));
  };
  if (admin_runner_ == nullptr)
    return run();
  try {
    admin_runner_->run(std::move(run));
  } catch (...) {
    reply(tl::unexpected(describe_current_exception()));
  }
}

void CommandDispatcher::run_blocking(const CommandInfo& info, const Json& args, ReplyFn reply) {
  const CommandBodies& bodies = context_.bodies;
  EventSink& events = context_.events;
  const auto no_argument = [](auto body) { return [body](std::monostate) { return body(); }; };
  if (!has_body(bodies, info.command))
    return reply(tl::unexpected(not_available(info)));
  switch (info.command) {
    case Command::StartFlash: {
      Decoded<StartFlashRequest> request = decode_argument<StartFlashRequest>(info, args);
      if (!request)
        return reply(tl::unexpected(request.error()));
      // Refused before the cancel flag is cleared: the running job stays cancellable.
      std::shared_ptr<CardsInUse::Claim> claim = cards_in_use_.claim(request->target_device);
      if (!claim)
        return reply(tl::unexpected(card_in_use_message(request->target_device)));
      context_.shared.flash_cancel.clear();
      return submit(
          info, std::move(*request),
          [body = bodies.start_flash, &events, claim](const StartFlashRequest& r) {
            const ReleaseWhenDone release{*claim};
            return body(r, events);
          },
          std::move(reply));
    }
    case Command::DownloadVarnokVersion: {
      Decoded<DownloadVersionRequest> request = decode_argument<DownloadVersionRequest>(info, args);
      if (!request)
        return reply(tl::unexpected(request.error()));
      context_.shared.download_cancel.clear();
      return submit(
          info, std::move(*request),
          [body = bodies.download_varnok_version, &events](const DownloadVersionRequest& r) {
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

template <typename Argument, typename Body>
void CommandDispatcher::submit(const CommandInfo& info, Argument argument, Body body,
                               ReplyFn reply) {
  const bool is_flash = info.command == Command::StartFlash;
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
