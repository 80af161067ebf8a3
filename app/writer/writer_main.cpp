// The card writer: the one program of ours that runs as root. pkexec starts it for a user's
// window or command line; it carries out one flash request and answers on its standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_wiring.h"
#include "core/app/dispatcher.h"
#include "core/app/environment_lookup.h"
#include "core/app/writer_protocol.h"
#include "platform/linux/card_writer_side.h"
#include "platform/linux/linux_storage_backend.h"
#include "platform/linux/posix_command_runner.h"
#include "platform/linux/writer_scope.h"
#include "platform/linux/writer_scope_checks.h"

namespace {

constexpr auto kInputPoll = std::chrono::milliseconds(100);
// The caller writes its request before anything else; one that sends none does not hold a root
// process for ever.
constexpr auto kRequestWait = std::chrono::seconds(30);

// The writer's answers; events come from the job's threads, so lines are written whole.
class LineOutput {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

class LineEventSink final : public varnok::EventSink {
 public:
  explicit LineEventSink(LineOutput& out) : out_(out) {}
  void emit(std::string_view event, std::string payload_json) noexcept override {
    try {
      out_.write(varnok::writer_event_line(event, payload_json));
    } catch (...) {
      // A caller that stopped reading has gone; its input ending cancels the job.
    }
  }

 private:
  LineOutput& out_;
};

int refuse(LineOutput& out, const std::string& why, int code = 1) {
  out.write(varnok::writer_error_line("The card writer refused the request: " + why));
  return code;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty())
    return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The image the request names, or nothing when it names none (the flash job then says so).
std::optional<std::string> requested_image(const varnok::Json& args) {
  const auto request = args.find("request");
  if (request == args.end() || !request->is_object())
    return std::nullopt;
  const auto image = request->find("imagePath");
  if (image == request->end() || !image->is_string())
    return std::nullopt;
  return image->get<std::string>();
}

constexpr std::uint32_t kRootUid = 0;

// Which of the cards the request names the writer may write for `caller`, decided from its own
// listing of every candidate; before any thread starts, since the checks run children.
tl::expected<varnok::WriterScope, std::string> decide_scope(const varnok::WriterRequest& request,
                                                            std::uint32_t caller) {
  varnok::LinuxSystemView view;
  view.list_all_disks = true;
  view.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == varnok::kListLoopDevicesVariable)
      return "1";
    return std::nullopt;
  };
  varnok::LinuxStorageBackend backend(std::move(view));
  const varnok::Result<std::vector<varnok::FlashTarget>> listed = backend.enumerate_flash_targets();
  if (!listed)
    return tl::unexpected(listed.error().message());
  varnok::PosixCommandRunner runner;
  const varnok::WriterScope::Checks checks{
      [](const std::string& loop) { return varnok::loop_backing_owner(loop); },
      [&runner, caller](const std::vector<std::string>& labels) {
        return varnok::authorize_fixed_disks_for_parent(runner, caller, labels);
      }};
  return varnok::WriterScope::decide(*listed, varnok::writer_request_targets(request), caller,
                                     checks);
}

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

int run_writer(LineOutput& out, int argc, char** argv) {
  if (argc > 1)
    return refuse(out, "it takes no options; it decides itself which disks it writes", 2);
  (void)argv;
  if (!varnok::running_as_root())
    return refuse(out, "it must run as root, started through pkexec");
  // pkexec names the user it ran the writer for; without it the caller is root itself.
  const std::optional<std::uint32_t> caller = varnok::pkexec_caller(varnok::process_environment);
  if (!caller && varnok::process_environment("PKEXEC_UID"))
    return refuse(out, "pkexec named no user it ran it for");
  varnok::ignore_caller_signals();

  varnok::StandardInputLines input(varnok::kMaxWriterLineBytes);
  std::optional<std::string> line;
  const auto give_up = std::chrono::steady_clock::now() + kRequestWait;
  while (!line && !input.ended() && std::chrono::steady_clock::now() < give_up)
    line = input.next(kInputPoll);
  if (input.overran()) {
    return refuse(out, "the request is longer than " + std::to_string(varnok::kMaxWriterLineBytes) +
                           " bytes");
  }
  if (!line)
    return refuse(out, "no request came on its standard input");
  auto request = varnok::parse_writer_request(*line);
  if (!request)
    return refuse(out, request.error());
  auto scope = decide_scope(*request, caller.value_or(kRootUid));
  if (!scope)
    return refuse(out, scope.error());

  // Root reads the image only as its caller could: the job opens it through this alias.
  const std::optional<std::string> image = requested_image(request->args);
  if (!image)
    return refuse(out, "the request names no image (`args.request.imagePath`)");
  std::optional<varnok::CallerImage> caller_image;
  if (!is_blank(*image)) {
    auto opened = varnok::CallerImage::open(*image, caller);
    if (!opened) {
      out.write(varnok::writer_error_line(opened.error().message()));
      return 1;
    }
    caller_image.emplace(std::move(*opened));
    request->args["request"]["imagePath"] = caller_image->path().string();
  }
  varnok::SharedState shared;
  LineEventSink events(out);
  varnok::WorkerPool workers;
  // The job lists every candidate and offers only what the scope admits, at every listing.
  varnok::AppOptions app_options;
  app_options.list_all_disks = true;
  app_options.list_loop_devices = true;
  app_options.admit_target = [scope = std::move(*scope)](const varnok::FlashTarget& target) {
    return scope.admits(target);
  };
  app_options.watch_long_jobs = false;
  varnok::CommandDispatcher dispatcher(
      {varnok::make_command_bodies(shared, app_options), shared, events, workers, {}, [](int) {}});
  std::promise<varnok::CommandAnswer> answered;
  std::future<varnok::CommandAnswer> answer = answered.get_future();
  dispatcher.dispatch(
      request->command, request->args.dump(),
      [&answered](varnok::CommandAnswer reply) { answered.set_value(std::move(reply)); });

  bool canceled = false;
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const std::optional<std::string> next = input.next(kInputPoll);
    // The caller asked, or has gone (its window closed or died): either way the job stops at its
    // next cancel point and the card keeps no header.
    if (!canceled && ((next && *next == varnok::kWriterCancelLine) || input.ended())) {
      dispatcher.dispatch("cancel_flash", "", [](varnok::CommandAnswer) {});
      canceled = true;
    }
    if (input.ended())
      answer.wait_for(kInputPoll);
  }
  const varnok::CommandAnswer reply = answer.get();
  if (reply) {
    out.write(varnok::writer_result_line(*reply));
    return 0;
  }
  std::string message = reply.error();
  if (caller_image)
    replace_all(message, caller_image->path().string(), *image);
  out.write(varnok::writer_error_line(message));
  return 1;
}

int main(int argc, char** argv) {
  LineOutput out;
  // Whatever goes wrong, the caller gets an answer, and what the writer made (its folder in /run,
  // the card's hold) is undone on the way out rather than left behind by an abort.
  try {
    return run_writer(out, argc, argv);
  } catch (const std::exception& error) {
    out.write(varnok::writer_error_line(std::string("The card writer failed: ") + error.what()));
    return 1;
  }
}
