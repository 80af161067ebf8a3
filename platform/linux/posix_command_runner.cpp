#include "platform/linux/posix_command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/child_process.h"

namespace varnok {
namespace {

AppError errno_error(int code) {
  return AppError::io(IoError::from_errno(code));
}

struct ChildStreams {
  UniqueFd input;  // closed when the child reads the null device
  UniqueFd output;
  UniqueFd error;
};

constexpr std::size_t kChunk = 64 * 1024;

// Moves bytes between this process and the child until both output streams have ended. A failed
// write closes the child's input and is reported after the outputs are drained.
class StreamPump {
 public:
  StreamPump(ChildStreams& streams, std::string_view input, SigpipeBlock& sigpipe)
      : streams_(streams), input_(input), sigpipe_(sigpipe) {}

  // Stops pumping, with false, once `deadline` has passed.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool timed_out() const { return timed_out_; }

  Status run(CommandOutput& output) {
    if (streams_.input.valid() && input_.empty())
      streams_.input.reset();
    // Until the child has all its input, too: a child that closed its outputs may still read.
    while (streams_.output.valid() || streams_.error.valid() || streams_.input.valid()) {
      std::array<pollfd, 3> fds = {pollfd{streams_.output.get(), POLLIN, 0},
                                   pollfd{streams_.error.get(), POLLIN, 0},
                                   pollfd{streams_.input.get(), POLLOUT, 0}};
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout());
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        return fail(errno_error(errno));
      }
      if (ready == 0 && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        timed_out_ = true;
        return {};
      }
      if (fds[2].revents != 0)
        write_input();
      if (fds[0].revents != 0) {
        if (Status read = read_into(streams_.output, output.standard_output); !read)
          return read;
      }
      if (fds[1].revents != 0) {
        if (Status read = read_into(streams_.error, output.standard_error); !read)
          return read;
      }
    }
    streams_.input.reset();
    if (write_error_)
      return fail(std::move(*write_error_));
    return {};
  }

 private:
  void write_input() {
    while (!input_.empty()) {
      const ssize_t written =
          ::write(streams_.input.get(), input_.data(), std::min(input_.size(), kChunk));
      if (written < 0 && errno == EINTR)
        continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (written < 0) {
        const int code = errno;
        if (code == EPIPE)
          sigpipe_.discard_pending();
        write_error_ = errno_error(code);
        break;
      }
      if (written == 0) {
        write_error_ = AppError::io(IoError::custom(
            IoKind::WriteZero, "failed to write whole buffer to the program's standard input"));
        break;
      }
      input_.remove_prefix(static_cast<std::size_t>(written));
    }
    // All written, or no point going on: the child sees the end of its input.
    streams_.input.reset();
  }

  static Status read_into(UniqueFd& fd, std::string& sink) {
    std::array<char, kChunk> buffer{};
    ssize_t got = 0;
    do {
      got = ::read(fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0)
      return fail(errno_error(errno));
    if (got == 0)
      fd.reset();
    else
      sink.append(buffer.data(), static_cast<std::size_t>(got));
    return {};
  }

  int poll_timeout() const {
    if (!deadline_)
      return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  ChildStreams& streams_;
  std::string_view input_;
  SigpipeBlock& sigpipe_;
  std::optional<AppError> write_error_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_ = false;
};

AppError timed_out(const CommandSpec& spec) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*spec.time_limit).count();
  const std::string name = spec.program == "env" && spec.arguments.size() > 1
                               ? spec.arguments[1]  // env NAME=value program ...
                               : spec.program;
  return AppError::io(IoError::custom(
      IoKind::TimedOut,
      name + " did not finish within " + std::to_string(seconds) + " s and was stopped"));
}

}  // namespace

Result<CommandOutput> PosixCommandRunner::run(const CommandSpec& spec) {
  Result<Pipe> output_pipe = make_pipe();
  Result<Pipe> error_pipe = make_pipe();
  Result<Pipe> input_pipe = spec.standard_input ? make_pipe() : Result<Pipe>(Pipe{});
  if (!output_pipe || !error_pipe || !input_pipe) {
    return fail(!output_pipe ? output_pipe.error()
                             : (!error_pipe ? error_pipe.error() : input_pipe.error()));
  }
  // Our end of the input pipe never blocks, so the poll loop can serve the outputs meanwhile;
  // the child's end is a separate open file and stays blocking.
  if (input_pipe->write_end.valid() &&
      ::fcntl(input_pipe->write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(errno_error(errno));
  }

  Result<pid_t> pid = spawn_program(spec, input_pipe->read_end.get(), output_pipe->write_end.get(),
                                    error_pipe->write_end.get());
  if (!pid)
    return fail(std::move(pid.error()));
  Child child(*pid);

  // Only the child keeps its ends; ours would hide the end of its output.
  output_pipe->write_end.reset();
  error_pipe->write_end.reset();
  input_pipe->read_end.reset();

  ChildStreams streams{std::move(input_pipe->write_end), std::move(output_pipe->read_end),
                       std::move(error_pipe->read_end)};
  SigpipeBlock sigpipe;
  CommandOutput output;
  const std::string_view input =
      spec.standard_input ? std::string_view(*spec.standard_input) : std::string_view();
  StreamPump pump(streams, input, sigpipe);
  if (spec.time_limit)
    pump.set_deadline(std::chrono::steady_clock::now() + *spec.time_limit);
  const Status pumped = pump.run(output);
  if (pump.timed_out())
    ::kill(*pid, SIGKILL);
  streams = ChildStreams{};
  Result<std::uint32_t> exit_code = child.wait();
  if (pump.timed_out())
    return fail(timed_out(spec));
  if (!pumped)
    return fail(pumped.error());
  if (!exit_code)
    return fail(std::move(exit_code.error()));
  output.exit_code = *exit_code;
  return output;
}

}  // namespace varnok
