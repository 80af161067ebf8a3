// The card writer: the one program of ours that runs as root. pkexec starts it for a user's
// window or command line; it carries out one flash request and answers on its standard output.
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

int main(int argc, char** argv) {
  LineOutput out;
  const auto options =
      varnok::parse_writer_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options)
    return refuse(out, options.error(), 2);
  if (!varnok::running_as_root())
    return refuse(out, "it must run as root, started through pkexec");
  varnok::ignore_caller_signals();

  varnok::StandardInputLines input;
  std::optional<std::string> line;
  while (!line && !input.ended())
    line = input.next(kInputPoll);
  if (!line)
    return refuse(out, "no request came on its standard input");
  auto request = varnok::parse_writer_request(*line);
  if (!request)
    return refuse(out, request.error());

  const std::optional<std::string> image = requested_image(request->args);
  if (!image)
    return refuse(out, "the request names no image (`args.request.imagePath`)");
  varnok::AppOptions app_options;
  // Root reads the image only as its caller could, through the one file the caller opened; with
  // no image named, it reads none.
  app_options.open_image =
      [](const std::filesystem::path& path) -> varnok::Result<varnok::SharedImageHandle> {
    return varnok::fail(varnok::AppError::image_not_found(path));
  };
  if (!is_blank(*image)) {
    auto opener =
        varnok::open_caller_image(*image, varnok::pkexec_caller(varnok::process_environment));
    if (!opener) {
      out.write(varnok::writer_error_line(opener.error().message()));
      return 1;
    }
    app_options.open_image = std::move(*opener);
  }
  varnok::SharedState shared;
  LineEventSink events(out);
  varnok::WorkerPool workers;
  // pkexec cleared the environment; which disks the writer lists comes from its options alone.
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
  out.write(varnok::writer_error_line(reply.error()));
  return 1;
}
