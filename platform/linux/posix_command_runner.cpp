#include "platform/linux/posix_command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"
#include "platform/linux/trusted_program_path.h"

extern char** environ;

namespace varnok {
namespace {

AppError errno_error(int code) {
  return AppError::io(IoError::from_errno(code));
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Close-on-exec from the start, so that a child spawned by another thread at the same moment
// never inherits an end of this pipe and keeps it open.
Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0)
    return fail(errno_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A started child that is always waited for, so that no path leaves a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0)
      (void)wait();
  }

  Result<std::uint32_t> wait() {
    int status = 0;
    pid_t waited = 0;
    do {
      waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    if (waited < 0)
      return fail(errno_error(errno));
    if (WIFEXITED(status))
      return static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Shells report a child killed by a signal as 128 plus the signal number.
    return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  }

 private:
  pid_t pid_;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole program;
// while a child's input is written the signal is blocked on this thread and a pending one is
// taken back, so the write just fails with EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void discard_pending() {
    if (sigismember(&previous_, SIGPIPE))
      return;  // it was blocked before we came; not ours to take
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }

 private:
  sigset_t previous_;
};

std::vector<std::string> argument_strings(const CommandSpec& spec) {
  std::vector<std::string> arguments{spec.program};
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  return arguments;
}

// The null-terminated pointer array exec expects; the strings must outlive it.
std::vector<char*> pointer_vector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the program from a trusted folder with the given standard streams; input -1 means the
// null device.
Result<pid_t> spawn(const CommandSpec& spec, int input, int output, int error) {
  Result<std::string> program = trusted_program_path(spec.program);
  if (!program)
    return fail(std::move(program.error()));

  SpawnFileActions actions;
  if (input >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error, STDERR_FILENO);
  // Descriptors some library opened without close-on-exec must not reach the child either.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The child starts with the default signal mask and SIGPIPE disposition, whatever this thread
  // has blocked or this process ignores.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &pipe_only);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arguments = argument_strings(spec);
  std::vector<std::string> environment = with_trusted_search_path(environ);
  std::vector<char*> argv = pointer_vector(arguments);
  std::vector<char*> envp = pointer_vector(environment);
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(),
                                        argv.data(), envp.data());
  if (spawn_error != 0)
    return fail(linux_os_error("cannot start " + *program, spawn_error));
  return pid;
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

  Status run(CommandOutput& output) {
    if (streams_.input.valid() && input_.empty())
      streams_.input.reset();
    // Until the child has all its input, too: a child that closed its outputs may still read.
    while (streams_.output.valid() || streams_.error.valid() || streams_.input.valid()) {
      std::array<pollfd, 3> fds = {pollfd{streams_.output.get(), POLLIN, 0},
                                   pollfd{streams_.error.get(), POLLIN, 0},
                                   pollfd{streams_.input.get(), POLLOUT, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        return fail(errno_error(errno));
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

  ChildStreams& streams_;
  std::string_view input_;
  SigpipeBlock& sigpipe_;
  std::optional<AppError> write_error_;
};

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

  Result<pid_t> pid = spawn(spec, input_pipe->read_end.get(), output_pipe->write_end.get(),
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
  const Status pumped = pump.run(output);
  streams = ChildStreams{};
  Result<std::uint32_t> exit_code = child.wait();
  if (!pumped)
    return fail(pumped.error());
  if (!exit_code)
    return fail(std::move(exit_code.error()));
  output.exit_code = *exit_code;
  return output;
}

}  // namespace varnok
