#include "platform/linux/linux_relaunch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"

extern char** environ;

namespace varnok {
namespace {

constexpr std::array<const char*, 4> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY",
                                                          "XAUTHORITY", "XDG_RUNTIME_DIR"};
constexpr std::chrono::milliseconds kPollInterval{100};

// pkexec's own exit codes: 126 when the user dismissed the dialog, 127 when not authorised.
bool pkexec_refused(int exit_code) {
  return exit_code == 126 || exit_code == 127;
}

}  // namespace

Result<std::vector<std::string>> pkexec_relaunch_command(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const EnvironmentLookup& environment) {
  const std::string program = executable.string();
  // env would take such a path for one more variable to set.
  if (program.find('=') != std::string::npos) {
    return fail(
        AppError::command_failed(kRelaunchLabel, "the program's path contains \"=\": " + program));
  }
  std::vector<std::string> command = {"pkexec", "env"};
  for (const char* name : kDisplayVariables) {
    if (const std::optional<std::string> value = environment(name))
      command.push_back(std::string(name) + "=" + *value);
  }
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::vector<std::string> current_process_arguments() {
  const std::string text = read_text_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  if (!arguments.empty())
    arguments.erase(arguments.begin());
  return arguments;
}

Result<RelaunchOutcome> start_elevated_copy(
    const std::vector<std::string>& command,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::vector<char*> argv;
  for (const std::string& argument : command)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawn_error != 0)
    return fail(linux_os_error("cannot start " + command.front(), spawn_error));

  const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      if (WIFEXITED(status) && pkexec_refused(WEXITSTATUS(status))) {
        return fail(AppError::command_failed(kRelaunchLabel,
                                             "authorization was refused or dismissed (exit code " +
                                                 std::to_string(WEXITSTATUS(status)) + ")"));
      }
      // The elevated copy ran and has already finished.
      return RelaunchOutcome::Started;
    }
    if (waited < 0 && errno != EINTR)
      return fail(linux_os_error("cannot wait for " + command.front(), errno));
    // After authorising, pkexec replaces itself with the program it was asked to run.
    const std::optional<std::string> name = read_text_file(comm_path);
    if (name && *name != "pkexec")
      return RelaunchOutcome::Started;
    sleep(kPollInterval);
  }
}

}  // namespace varnok
