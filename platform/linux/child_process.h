#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/storage/command_runner.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Close-on-exec from the start, so that a child spawned by another thread at the same moment
// never inherits an end of this pipe and keeps it open.
Result<Pipe> make_pipe();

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

  // The exit code; a child killed by a signal counts as 128 plus the signal number, as shells
  // report it.
  Result<std::uint32_t> wait();

 private:
  pid_t pid_;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole program;
// while a child's input is written the signal is blocked on this thread and a pending one is
// taken back, so the write just fails with EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void discard_pending();

 private:
  sigset_t previous_;
};

// Starts the program from a trusted folder with the given standard streams (input -1 means the
// null device), the trusted PATH, the default signal mask and no other descriptor. In a process
// that runs as root the program also runs with no_new_privs, resource limits (no core file, few
// descriptors, a bounded address space and file size) and an environment of only the trusted
// PATH and a UTF-8 locale.
Result<pid_t> spawn_program(const CommandSpec& spec, int input, int output, int error);

}  // namespace varnok
