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

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

int run_writer(LineOutput& out, int argc, char** argv) {
  const auto options =
      varnok::parse_writer_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options)
    return refuse(out, options.error(), 2);
  if (!varnok::running_as_root())
    return refuse(out, "it must run as root, started through pkexec");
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

  // Root reads the image only as its caller could: the job opens it through this alias.
  const std::optional<std::string> image = requested_image(request->args);
  if (!image)
    return refuse(out, "the request names no image (`args.request.imagePath`)");
  std::optional<varnok::CallerImage> caller_image;
  if (!is_blank(*image)) {
    auto opened =
        varnok::CallerImage::open(*image, varnok::pkexec_caller(varnok::process_environment));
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
  // pkexec cleared the environment; which disks the writer lists comes from its options alone.
  varnok::AppOptions app_options;
  app_options.list_all_disks = options->list_all_disks;
  app_options.list_loop_devices = options->list_loop_devices;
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
