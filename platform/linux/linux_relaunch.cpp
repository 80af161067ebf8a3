#include "platform/linux/linux_relaunch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"
#include "platform/linux/trusted_program_path.h"

extern char** environ;

namespace varnok {
namespace {

// What the page host needs to reach the user's X display; a Wayland display goes as the absolute
// path of its socket instead.
constexpr std::array<const char*, 2> kX11Variables = {"DISPLAY", "XAUTHORITY"};
constexpr std::chrono::milliseconds kPollInterval{100};

// pkexec's own exit codes: 126 when the user dismissed the dialog, 127 when not authorised.
bool pkexec_refused(int exit_code) {
  return exit_code == 126 || exit_code == 127;
}

constexpr std::string_view kDeletedSuffix = " (deleted)";

// An absolute socket path needs no XDG_RUNTIME_DIR, which the elevated copy does not get: it
// should not write root's files into the user's runtime folder.
std::optional<std::string> wayland_socket(const EnvironmentLookup& environment) {
  const std::optional<std::string> display = environment("WAYLAND_DISPLAY");
  if (!display || display->empty())
    return std::nullopt;
  if (display->front() == '/')
    return display;
  const std::optional<std::string> runtime_dir = environment("XDG_RUNTIME_DIR");
  if (!runtime_dir || runtime_dir->empty() || runtime_dir->front() != '/')
    return std::nullopt;
  return (std::filesystem::path(*runtime_dir) / *display).string();
}

std::vector<std::string> direct_command(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments,
                                        const EnvironmentLookup& environment) {
  std::vector<std::string> command = {"pkexec", executable.string()};
  if (const std::optional<std::string> socket = wayland_socket(environment))
    command.push_back(std::string(kRelaunchDisplayOption) + *socket);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

}  // namespace

PkexecAction pkexec_action_for(std::string_view policy_text,
                               const std::filesystem::path& executable) {
  const std::string annotation = "<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                 executable.string() + "</annotate>";
  return policy_text.find(annotation) != std::string_view::npos ? PkexecAction::VarnokFlasher
                                                                : PkexecAction::Generic;
}

std::filesystem::path installed_program_path(const std::filesystem::path& running) {
  const std::string text = running.string();
  if (!text.ends_with(kDeletedSuffix))
    return running;
  return text.substr(0, text.size() - kDeletedSuffix.size());
}

Result<std::vector<std::string>> pkexec_relaunch_command(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const EnvironmentLookup& environment,
                                                         PkexecAction action) {
  if (action == PkexecAction::VarnokFlasher)
    return direct_command(executable, arguments, environment);
  const std::string program = executable.string();
  // env would take such a path for one more variable to set.
  if (program.find('=') != std::string::npos) {
    return fail(
        AppError::command_failed(kRelaunchLabel, "the program's path contains \"=\": " + program));
  }
  // pkexec would look the program up in the user's PATH.
  const Result<std::string> env = trusted_program_path("env");
  if (!env)
    return fail(env.error());
  std::vector<std::string> command = {"pkexec", *env};
  for (const char* name : kX11Variables) {
    if (const std::optional<std::string> value = environment(name))
      command.push_back(std::string(name) + "=" + *value);
  }
  // Not the user's runtime folder: root would write its files there.
  if (const std::optional<std::string> socket = wayland_socket(environment))
    command.push_back("WAYLAND_DISPLAY=" + *socket);
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::optional<std::string> take_relaunch_display(std::vector<std::string>& arguments) {
  if (arguments.empty() || !arguments.front().starts_with(kRelaunchDisplayOption))
    return std::nullopt;
  std::string socket = arguments.front().substr(kRelaunchDisplayOption.size());
  if (!socket.starts_with('/'))
    return std::nullopt;
  arguments.erase(arguments.begin());
  return socket;
}

void adopt_relaunch_display(std::vector<std::string>& arguments) {
  if (const std::optional<std::string> socket = take_relaunch_display(arguments))
    ::setenv("WAYLAND_DISPLAY", socket->c_str(), 1);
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
  // pkexec itself from the system's folders, never from one the user's PATH puts first.
  const Result<std::string> program = trusted_program_path(command.front());
  if (!program)
    return fail(program.error());
  std::vector<char*> argv;
  for (const std::string& argument : command)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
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
