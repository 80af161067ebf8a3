/*
 * Finds out who owns the file behind a loop device and whether polkit authorizes erasing fixed
 * disks. For the owner, it takes the backing path from sysfs, has a forked child stat it, and
 * compares the result with the device and inode the kernel holds for the loop. For the
 * authorization, it identifies the parent process by number, start time and user, runs pkcheck on
 * it and turns the exit code into a status. Failures come back as errors that carry the reason as
 * text.
 */
#include "platform/linux/writer_scope_checks.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "core/app/utf8.h"
#include "core/storage/system_commands.h"
#include "platform/linux/child_process.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";
// Long enough for someone to find an administrator and the password; then the flash gives up.
constexpr std::chrono::minutes kPasswordWait{10};

// Crosses the pipe as raw bytes, so it must stay trivially copyable: a string or pointer in it
// would refer to the child's memory. The other fields count only when `error` is 0; otherwise it
// holds the errno of the failed stat.
struct FileFacts {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
};

// stat() in a child, which is killed when it has not answered within `limit`.
Result<FileFacts> stat_with_limit(const std::string& path, std::chrono::milliseconds limit) {
  Result<Pipe> pipe = make_pipe();
  if (!pipe)
    return fail(pipe.error());
  // The child gets a copy of the calling thread alone; a lock held by another thread at this
  // moment would stay locked in it.
  const pid_t pid = ::fork();
  if (pid < 0)
    return fail(linux_os_error("cannot start a child to look at " + path, errno));
  // The child sends one record and leaves through _exit, so exit handlers and stream buffers
  // copied from the parent are not run or flushed a second time.
  if (pid == 0) {
    FileFacts facts;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      facts.error = errno;
    } else {
      facts = {0, info.st_dev, info.st_ino, info.st_mode, info.st_uid};
    }
    (void)!::write(pipe->write_end.get(), &facts, sizeof facts);
    ::_exit(0);
  }
  Child child(pid);
  // With the parent's copy closed, a child that dies without writing causes a hang-up that wakes
  // the poll at once, instead of a wait for the whole limit.
  pipe->write_end.reset();
  pollfd ready{pipe->read_end.get(), POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) {
    ::kill(pid, SIGKILL);
    return fail(AppError::io(IoError::custom(
        IoKind::TimedOut,
        path + " did not answer within " + std::to_string(limit.count() / 1000) + " s")));
  }
  FileFacts facts;
  // A hang-up also ends the poll; the read then gives 0 bytes, which is refused here like any
  // incomplete record.
  if (::read(pipe->read_end.get(), &facts, sizeof facts) != static_cast<ssize_t>(sizeof facts))
    return fail(AppError::io(IoError::custom(IoKind::Other, "cannot look at " + path)));
  if (facts.error != 0)
    return fail(linux_os_error("cannot look at " + path, facts.error));
  return facts;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string text;
  for (const std::string& label : labels)
    text += (text.empty() ? "" : ", ") + label;
  return text;
}

// The texts about loop devices begin with "it" or "its" because they are meant to follow words
// that name the device.
AppError scope_error(std::string text) {
  return AppError::io(IoError::custom(IoKind::Other, std::move(text)));
}

}  // namespace

Result<std::uint32_t> loop_backing_owner(const std::string& loop_name, const fs::path& sys_root,
                                         std::chrono::milliseconds limit) {
  const std::optional<std::string> text =
      read_text_file(sys_root / "block" / loop_name / "loop" / "backing_file");
  if (!text)
    return fail(scope_error("it has no backing file"));
  const std::string backing(trim_whitespace(*text));
  // The kernel adds this suffix to the path of an unlinked file. The text is trimmed first, since
  // a trailing newline would hide the suffix. A file whose real name ends this way is refused too.
  if (backing.ends_with(kDeletedSuffix))
    return fail(scope_error("its file " + backing + " was deleted"));
  if (!backing.starts_with('/'))
    return fail(scope_error("its file is named " + backing));

  const std::string node = "/dev/" + loop_name;
  const UniqueFd loop(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!loop.valid())
    return fail(linux_os_error("cannot open " + node, errno));
  loop_info64 info{};
  if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0)
    return fail(linux_os_error("cannot read the state of " + node, errno));

  const Result<FileFacts> facts = stat_with_limit(backing, limit);
  if (!facts)
    return fail(facts.error());
  // The path alone does not identify the file: if the loop was attached to inode 120 and another
  // file was since renamed over the path, stat might give 245. The device is compared as well
  // because inode numbers are unique only within one file system.
  if (static_cast<std::uint64_t>(facts->device) != info.lo_device ||
      static_cast<std::uint64_t>(facts->inode) != info.lo_inode) {
    return fail(scope_error("its file " + backing + " was replaced since it was attached"));
  }
  // A loop device can also sit on a block device, and owning a device node is not owning a file.
  if (!S_ISREG(facts->mode))
    return fail(scope_error("it writes to " + backing + ", which is not a file"));
  return static_cast<std::uint32_t>(facts->owner);
}

CommandSpec fixed_disk_check_command(pid_t subject, std::uint64_t start_time, std::uint32_t uid,
                                     const std::vector<std::string>& labels) {
  const std::string disks = joined(labels);
  // Process 4321 started at tick 98765 by user 1000 is passed as "4321,98765,1000". The internal
  // agent lets pkcheck ask on the terminal when no other agent is registered.
  return CommandSpec{
      "pkcheck",
      {"--action-id", std::string(kFixedDiskAction), "--process",
       std::to_string(subject) + "," + std::to_string(start_time) + "," + std::to_string(uid),
       "--allow-user-interaction", "--enable-internal-agent", "--detail",
       std::string(kFixedDiskDetail), disks},
      std::nullopt,
      kPasswordWait};
}

Status fixed_disk_check_outcome(const CommandOutput& output,
                                const std::vector<std::string>& labels) {
  if (output.exit_code == 0)
    return {};
  const std::string disks = joined(labels);
  std::string why;
  // Codes 1 to 3 are pkcheck's own answers for a refusal; anything else is a failure of the
  // command, so its output is summarized.
  switch (output.exit_code) {
    case 1:
      why = "polkit does not allow it";
      break;
    case 2:
      why = "no polkit authentication agent could ask for the password";
      break;
    case 3:
      why = "the password dialog was dismissed";
      break;
    default:
      why = "pkcheck failed: " + summarize_command_failure(output);
  }
  return fail(scope_error("erasing the fixed disk " + disks +
                          " needs an administrator's password each time, and it was not given (" +
                          why + ")"));
}

// Searching from the end finds the parenthesis that closes the name, as no later field contains
// one: in "42 (a) b) S 1 ..." the fields start at "S".
Result<std::uint64_t> process_start_time(std::string_view stat_line) {
  // The command name in parentheses may hold spaces and parentheses itself.
  const std::size_t name_end = stat_line.rfind(')');
  if (name_end == std::string_view::npos)
    return fail(scope_error("unreadable process state"));
  std::istringstream fields(std::string(stat_line.substr(name_end + 1)));
  std::string field;
  // Field 3 (the state) comes first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    // Each pass overwrites `field`, so after twenty reads it holds field 22. A line that ends
    // sooner fails here.
    if (!(fields >> field))
      return fail(scope_error("unreadable process state"));
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be a number that fits 64 bits: "12x", "-5" and an overflowing value all
  // fail.
  if (error != std::errc() || end != field.data() + field.size())
    return fail(scope_error("unreadable process state"));
  return ticks;
}

Status authorize_fixed_disks_for_parent(CommandRunner& runner, std::uint32_t caller,
                                        const std::vector<std::string>& labels) {
  const pid_t parent = ::getppid();
  const fs::path proc = "/proc/" + std::to_string(parent);
  struct stat info {};
  // The parent's /proc folder belongs to the user it runs as; once it is gone, this process
  // belongs to whoever adopted it.
  if (parent <= 1 || ::stat(proc.c_str(), &info) != 0 || info.st_uid != caller)
    return fail(scope_error("the program that started the card writer is gone"));
  // The parent can exit between the two looks at /proc, so a missing stat line is reported as the
  // same loss.
  const std::optional<std::string> stat_line = read_text_file(proc / "stat");
  if (!stat_line)
    return fail(scope_error("the program that started the card writer is gone"));
  const Result<std::uint64_t> start_time = process_start_time(*stat_line);
  if (!start_time)
    return fail(start_time.error());
  const Result<CommandOutput> output =
      runner.run(fixed_disk_check_command(parent, *start_time, caller, labels));
  // This covers a run that gave no output record at all; a refusal by polkit arrives as an exit
  // code and is judged below.
  if (!output)
    return fail(output.error());
  return fixed_disk_check_outcome(*output, labels);
}

}  // namespace varnok
