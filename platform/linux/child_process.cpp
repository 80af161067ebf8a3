/*
 * Starts other programs and supplies what is needed to talk to them: pipes, the wait for an exit
 * code and a guard against SIGPIPE. spawn_program resolves the program's path, prepares streams,
 * signal settings, arguments and environment, and passes them to posix_spawn; the pid it returns
 * can be given to a Child, which reaps it. Pipes are made beforehand, and their ends reach the new
 * program only as its standard streams.
 */
#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <spawn.h>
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

  // The child runs these actions in the order they are added. Closing everything from 3 up must
  // stay last, or it would close the descriptors that the dup2 steps copy from.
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
  // posix_spawn returns the error number instead of setting errno.
  if (spawn_error != 0)
    return fail(linux_os_error("cannot start " + *program, spawn_error));
  return pid;
}

}  // namespace varnok
