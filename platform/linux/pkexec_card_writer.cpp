#include "platform/linux/pkexec_card_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "core/app/writer_protocol.h"
#include "core/storage/system_commands.h"
#include "platform/linux/child_process.h"
#include "platform/linux/linux_os_error.h"

namespace varnok {
namespace {

// The longest a cancel waits to be noticed while the writer is silent, since the flag is looked at
// once per poll.
constexpr int kPollMilliseconds = 100;
// What pkexec says about itself before the writer runs; more is not worth keeping.
constexpr std::size_t kMaxErrorText = 16 * 1024;
// The request goes into the pipe before pkexec reads anything, so it must fit its buffer.
constexpr std::size_t kMaxRequestBytes = 60 * 1024;

constexpr std::string_view kNothingWritten = "; nothing was written to the card";

// Serves the exit codes that pkexec returns when it did not run the program, hence the added note
// about the card.
AppError refusal(std::string detail) {
  return AppError::command_failed(std::string(kCardWriterLabel),
                                  detail + std::string(kNothingWritten));
}

Status write_all(int fd, std::string_view bytes) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
  // With the signal held back, the write fails with EPIPE and the signal left pending is
  // discarded.
  SigpipeBlock sigpipe;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0) {
      // Copied at once, because the calls that follow may change errno.
      const int code = errno;
      if (code == EPIPE)
        sigpipe.discard_pending();
      return fail(linux_os_error("cannot send the request to the card writer", code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Reads the writer's output as it comes and hands on each complete line.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    // Reads can cut lines anywhere: "ab\ncd" followed by "e\n" hands on "ab" and then "cde". The
    // views passed to on_line point into pending_ and are invalid after the erase, and text
    // without a final newline is never handed on.
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
      on_line(std::string_view(pending_).substr(start, end - start));
    pending_.erase(0, start);
  }

 private:
  std::string pending_;
};

// Reads what is there; false at the end of the stream.
bool read_some(UniqueFd& fd, std::string& into) {
  std::array<char, 64 * 1024> buffer{};
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  // A read error is treated like the end of the stream. Closing the descriptor is what lets the
  // loop in pump finish.
  if (got <= 0) {
    fd.reset();
    return false;
  }
  into.assign(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

// One run of the writer, from the request to its answer.
class WriterRun {
 public:
  WriterRun(pid_t launcher, UniqueFd input, UniqueFd output, UniqueFd error, EventSink& events,
            const CancelFlag& cancel)
      : launcher_(launcher),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)),
        events_(events),
        cancel_(cancel) {}

  // Relays events and passes a cancel on until the writer closes its outputs.
  void pump() {
    while (output_.valid() || error_.valid()) {
      forward_cancel();
      // poll skips negative descriptors and reports no events for them, so one output can end
      // while the other is still being read.
      std::array<pollfd, 2> fds = {pollfd{output_.get(), POLLIN, 0},
                                   pollfd{error_.get(), POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
      // After an interrupting signal the revents are still 0, so the round reads nothing and the
      // loop goes on to check for a cancel again.
      if (ready < 0 && errno != EINTR)
        break;
      std::string bytes;
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and it takes a
      // read to find the end and close our side.
      if (fds[0].revents != 0 && read_some(output_, bytes))
        lines_.feed(bytes, [this](std::string_view line) { take_line(line); });
      // The limit is tested after the read, so the pipe is still drained once enough text is kept;
      // otherwise a talkative child would block on a full pipe. The chunk that crosses the limit
      // is kept whole.
      if (fds[1].revents != 0 && read_some(error_, bytes) && error_text_.size() < kMaxErrorText)
        error_text_ += bytes;
    }
    // The writer is done; the end of its input now means nothing more to it.
    input_.reset();
  }

  std::optional<Result<Json>>& answer() { return answer_; }
  const std::string& error_text() const { return error_text_; }

 private:
  void forward_cancel() {
    if (cancel_sent_ || !input_.valid() || !cancel_.is_requested())
      return;
    cancel_sent_ = true;
    // Until pkexec runs the writer it is this user's own process, waiting for the password, and
    // an interrupt ends it as Ctrl-C at its prompt would, so the cancel needs no answer to the
    // dialog. The writer ignores interrupts from its start (and as root is out of this user's
    // reach), so once it runs the cancel line is what stops it: a card it writes is stopped by
    // the writer itself, never cut off mid-write.
    (void)::kill(launcher_, SIGINT);
    // A writer that has gone cannot take it; its answer or exit code tells what happened.
    (void)write_all(input_.get(), std::string(kWriterCancelLine) + "\n");
  }

  void take_line(std::string_view line) {
    WriterLine parsed = parse_writer_line(line);
    // Lines that are neither an event nor an answer are dropped, and a later answer replaces an
    // earlier one.
    if (auto* event = std::get_if<WriterEvent>(&parsed)) {
      events_.emit(event->name, std::move(event->payload_json));
    } else if (auto* answer = std::get_if<WriterAnswer>(&parsed)) {
      answer_ = std::move(answer->answer);
    }
  }

  const pid_t launcher_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
  EventSink& events_;
  const CancelFlag& cancel_;
  LineSplitter lines_;
  std::optional<Result<Json>> answer_;
  std::string error_text_;
  bool cancel_sent_ = false;
};

AppError writer_ended_without_answer(std::uint32_t exit_code, std::string_view error_text) {
  std::string detail =
      "the card writer ended without an answer (exit code " + std::to_string(exit_code) + ")";
  const std::string said = decode_command_text(std::string(error_text));
  if (!said.empty())
    detail += ": " + said;
  return AppError::command_failed(std::string(kCardWriterLabel), detail);
}

}  // namespace

std::optional<AppError> pkexec_refusal(std::uint32_t exit_code, std::string_view standard_error) {
  if (exit_code == 126)
    return refusal("the password dialog was dismissed");
  // Other codes are taken as the writer's own, which leaves the caller to report them.
  if (exit_code != 127)
    return std::nullopt;
  // Without a desktop agent pkexec tries one of its own in the terminal, which needs one.
  if (standard_error.find("No authentication agent found") != std::string_view::npos ||
      standard_error.find("Error creating textual authentication agent") !=
          std::string_view::npos) {
    return refusal(
        "no polkit authentication agent is running to ask for the password (log in to a "
        "desktop that has one, or run varnok-flasher-cli in a terminal)");
  }
  if (standard_error.find("Not authorized") != std::string_view::npos)
    return refusal("polkit does not allow this user to write cards");
  const std::string said = decode_command_text(std::string(standard_error));
  return refusal("pkexec could not start the card writer" + (said.empty() ? "" : ": " + said));
}

Result<Json> PkexecCardWriter::run(std::string_view command, const Json& args, EventSink& events,
                                   const CancelFlag& cancel) {
  if (!card_writer_ready(install_))
    return fail(card_writer_missing_error(install_));
  const std::string request = writer_request_line(command, args) + "\n";
  if (request.size() > kMaxRequestBytes)
    return fail(AppError::invalid_input("the flash request is too large for the card writer"));

  Result<Pipe> input = make_pipe();
  Result<Pipe> output = make_pipe();
  Result<Pipe> error = make_pipe();
  if (!input || !output || !error)
    return fail(!input ? input.error() : (!output ? output.error() : error.error()));
  CommandSpec spec{.program = install_.launcher,
                   .arguments = {install_.writer.string()},
                   .standard_input = std::nullopt};
  Result<pid_t> pid =
      spawn_program(spec, input->read_end.get(), output->write_end.get(), error->write_end.get());
  if (!pid)
    return fail(std::move(pid.error()));
  Child child(*pid);
  input->read_end.reset();
  output->write_end.reset();
  error->write_end.reset();

  // pkexec leaves the pipe alone until the writer runs, which then reads the request first.
  const Status sent = write_all(input->write_end.get(), request);
  WriterRun run(*pid, std::move(input->write_end), std::move(output->read_end),
                std::move(error->read_end), events, cancel);
  run.pump();
  const Result<std::uint32_t> exit_code = child.wait();
  if (run.answer())
    return std::move(*run.answer());
  if (!exit_code)
    return fail(exit_code.error());
  // A cancel while pkexec asked for the password (Ctrl-C at its prompt, or the interrupt sent
  // above) ends pkexec before the writer runs: the user's cancel, not a failure of the writer.
  if (cancel.is_requested())
    return fail(AppError::flash_canceled());
  if (std::optional<AppError> refused = pkexec_refusal(*exit_code, run.error_text()))
    return fail(std::move(*refused));
  if (!sent)
    return fail(sent.error());
  return fail(writer_ended_without_answer(*exit_code, run.error_text()));
}

}  // namespace varnok
