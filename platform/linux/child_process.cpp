#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/trusted_program_path.h"

extern char** environ;

namespace varnok {
namespace {

AppError errno_error(int code) {
  return AppError::io(IoError::from_errno(code));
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

// The first argument is the name as the spec gives it, not the resolved path that is executed.
std::vector<std::string> argument_strings(const CommandSpec& spec) {
  std::vector<std::string> arguments{spec.program};
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  return arguments;
}

// The null-terminated pointer array exec expects; the strings must outlive it.
std::vector<char*> pointer_vector(std::vector<std::string>& strings) {
  // The pointers lead into the strings themselves, so the vector must not grow or change while
  // they are in use.
  std::vector<char*> pointers;
  for (std::string& text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What a helper run as root may use: no core file of root's memory, few descriptors, an address
// space and file sizes far beyond what mtools or pkcheck need but short of the machine's.
constexpr std::array<std::pair<int, rlim_t>, 4> kConfinedLimits = {{
    {RLIMIT_CORE, 0},
    {RLIMIT_NOFILE, 256},
    {RLIMIT_AS, rlim_t{2} << 30},
    {RLIMIT_FSIZE, rlim_t{256} << 20},
}};

// Only the search path and a locale that reads as UTF-8: nothing of whoever started this process
// reaches a helper that runs as root.
std::vector<std::string> confined_environment() {
  return {"PATH=" + std::string(kTrustedSearchPath), "LC_ALL=C.UTF-8"};
}

// Between fork and exec only async-signal-safe calls: this process has other threads.
[[noreturn]] void exec_confined(const char* program, char* const* argv, char* const* envp,
                                int input, int output, int error, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  const int null_input = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
  // Each end lands on its number first; the originals go with every other descriptor below.
  if (::dup2(null_input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0 || ::dup2(report, STDERR_FILENO + 1) < 0)
    ::_exit(127);
  ::close_range(STDERR_FILENO + 2, ~0U, 0);
  ::fcntl(STDERR_FILENO + 1, F_SETFD, FD_CLOEXEC);
  int code = 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    code = errno;
  for (const auto& [resource, limit] : kConfinedLimits) {
    const rlimit value{limit, limit};
    if (code == 0 && ::setrlimit(resource, &value) != 0)
      code = errno;
  }
  if (code == 0) {
    ::execve(program, argv, envp);
    code = errno;
  }
  (void)!::write(STDERR_FILENO + 1, &code, sizeof code);
  ::_exit(127);
}

// Starts a helper for a process that runs as root: it cannot gain rights through what it runs
// (no_new_privs), gets the limits and the environment above, and nothing else of this process.
Result<pid_t> spawn_confined(const std::string& program, std::vector<std::string> arguments,
                             int input, int output, int error) {
  std::vector<std::string> environment = confined_environment();
  std::vector<char*> argv = pointer_vector(arguments);
  std::vector<char*> envp = pointer_vector(environment);
  Result<Pipe> report = make_pipe();
  if (!report)
    return fail(report.error());
  const pid_t pid = ::fork();
  if (pid < 0)
    return fail(linux_os_error("cannot start " + program, errno));
  if (pid == 0)
    exec_confined(program.c_str(), argv.data(), envp.data(), input, output, error,
                  report->write_end.get());
  report->write_end.reset();
  // The report pipe closes on exec: nothing read means the program runs.
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read_end.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    Child failed(pid);
    return fail(linux_os_error("cannot start " + program, code));
  }
  return pid;
}

}  // namespace

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0)
    return fail(errno_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::uint32_t> Child::wait() {
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Cleared even when waitpid failed, so the destructor does not wait again for a pid that may by
  // then belong to another child.
  pid_ = -1;
  if (waited < 0)
    return fail(errno_error(errno));
  if (WIFEXITED(status))
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit was
  // killed: SIGKILL, number 9, gives 137.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
}

// Restoring the mask delivers a SIGPIPE that is still pending, so discard_pending has to run
// before this. The mask belongs to the thread, so the object must end on the thread that made it.
SigpipeBlock::~SigpipeBlock() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SigpipeBlock::discard_pending() {
  if (sigismember(&previous_, SIGPIPE))
    return;  // it was blocked before we came; not ours to take
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // With a zero timeout sigtimedwait only looks: once nothing is pending it fails at once and the
  // loop ends.
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
  }
}

Result<pid_t> spawn_program(const CommandSpec& spec, int input, int output, int error) {
  Result<std::string> program = trusted_program_path(spec.program);
  if (!program)
    return fail(std::move(program.error()));
  if (::geteuid() == 0)
    return spawn_confined(*program, argument_strings(spec), input, output, error);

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

}  // namespace varnok
