/*
 * Opens an image with the rights of the user who asked for it and reads request lines from
 * standard input, all within a root process. For a named caller, a forked child gives up root,
 * opens the file and passes the descriptor back over a socket pair. CallerImage then names that
 * descriptor through a symlink in a folder of its own and removes link and folder when destroyed.
 * The helpers that open files return a descriptor when the result is zero or more and a negated
 * errno value when it is below zero.
 */
#include "platform/linux/card_writer_side.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kOpenTimeLimit = std::chrono::seconds(30);

// Takes on the user's identity: groups, group, user, in the order that keeps the right to
// change the next one. The child ends right after, so nothing needs restoring.
int become(std::uint32_t uid) {
  // entry's strings point into this buffer, so it has to stay alive until initgroups has read the
  // user name.
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves found null, hence the
  // second test.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return ESRCH;
  if (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setgid(entry.pw_gid) != 0 ||
      ::setuid(uid) != 0) {
    return errno;
  }
  return 0;
}

int open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return -errno;
  struct stat info {};
  // The check looks at the open descriptor, not the path, so the file examined is the one handed
  // on even if the path changes meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

// The child's answer: 0 with the descriptor attached, or an errno value.
void send_answer(int socket, int code, int fd) {
  msghdr message{};
  // The code is sent in every case: a stream socket needs at least one byte of ordinary data to
  // carry a descriptor along.
  iovec data{&code, sizeof code};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  (void)::sendmsg(socket, &message, MSG_NOSIGNAL);
}

// Returns the descriptor, or minus the errno value.
int receive_answer(int socket) {
  int code = EIO;
  msghdr message{};
  iovec data{&code, sizeof code};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // A child that ended without answering gives 0 bytes here, which becomes EIO.
  if (got != static_cast<ssize_t>(sizeof code))
    return -EIO;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (code != 0 || header == nullptr || header->cmsg_type != SCM_RIGHTS)
    return -(code != 0 ? code : EIO);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Opens the file in a child that has become the user; the user's rights alone decide.
int open_as(const std::string& path, std::uint32_t uid) {
  std::array<int, 2> sockets{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets.data()) != 0)
    return -errno;
  const UniqueFd ours(sockets[0]);
  UniqueFd theirs(sockets[1]);
  const pid_t pid = ::fork();
  if (pid < 0)
    return -errno;
  // The child leaves through _exit, so it runs no exit handlers and flushes no buffers copied from
  // the parent.
  if (pid == 0) {
    const int became = become(uid);
    const int fd = became == 0 ? open_regular_file(path) : -became;
    // The sign is turned for the trip and back again: a missing file gives fd -2, code 2 is sent,
    // and receive_answer returns -2 (ENOENT).
    send_answer(theirs.get(), fd < 0 ? -fd : 0, fd);
    ::_exit(0);
  }
  // With the parent's copy closed, the child's death ends the stream and wakes the poll; otherwise
  // the poll would run to its time limit.
  theirs.reset();
  // A file on the user's own FUSE mount may never answer: the open does not hold root for ever.
  pollfd answer{ours.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&answer, 1, static_cast<int>(kOpenTimeLimit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0)
    ::kill(pid, SIGKILL);
  const int fd = ready > 0 ? receive_answer(ours.get()) : -ETIMEDOUT;
  int status = 0;
  // Reaps the child whatever the answer was, so no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

bool running_as_root() {
  return ::geteuid() == 0;
}

std::optional<std::uint32_t> pkexec_caller(const EnvironmentLookup& environment) {
  const std::optional<std::string> text = environment("PKEXEC_UID");
  if (!text)
    return std::nullopt;
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), uid);
  // The whole text must be a number that fits: "1000" gives 1000, while "1000x", "-1" and an empty
  // text give nothing.
  if (error != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return uid;
}

void ignore_caller_signals() {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
  for (const int signal_number : {SIGINT, SIGHUP, SIGPIPE})
    ::signal(signal_number, SIG_IGN);
}

std::optional<std::string> StandardInputLines::next(std::chrono::milliseconds wait) {
  for (;;) {
    // Lines already buffered are handed out first, even after the input has ended, as one read can
    // bring several.
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (ended_)
      return std::nullopt;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    // A timeout leaves ended_ false, so the caller can tell it from the end of input and ask
    // again.
    if (ready <= 0)
      return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      // The next round finds no newline and returns nothing, so a last line without its newline is
      // dropped.
      ended_ = true;
      continue;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
    // A caller that sends endless text gets no more reading.
    const std::size_t end = pending_.find('\n');
    // The newline is not counted: with a limit of 100, a first line of 100 bytes passes and one of
    // 101 ends the input.
    if ((end == std::string::npos ? pending_.size() : end) > max_line_bytes_) {
      pending_.clear();
      ended_ = true;
      overran_ = true;
    }
    // Once bytes have come, later rounds take just what is already there. Half a line stays in
    // pending_ for the next call.
    wait = std::chrono::milliseconds(0);
  }
}

Result<CallerImage> CallerImage::open(const std::string& image_path,
                                      std::optional<std::uint32_t> caller) {
  const fs::path name = fs::path(image_path).filename();
  // The name becomes one component under the new folder, so ".." would lead out of it; a path
  // ending in a slash has an empty name.
  if (name.empty() || name == "." || name == "..")
    return fail(AppError::image_not_found(image_path));
  // mkdtemp replaces the X characters in place and creates the folder with mode 0700.
  std::string folder_template = "/run/varnok-flasher-writer.XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr)
    return fail(linux_os_error("cannot make the card writer's folder in /run", errno));
  const fs::path folder = folder_template;
  const fs::path alias = folder / name;
  const int fd = caller ? open_as(image_path, *caller) : open_regular_file(image_path);
  // A missing image gets a path that is missing too, so the flash job reports it in its own
  // order, after the request checks.
  if (fd == -ENOENT || fd == -ENOTDIR)
    return CallerImage(-1, folder, alias);
  // No CallerImage exists yet to clean up, so the folder is removed by hand here and after a
  // failed symlink.
  if (fd < 0) {
    ::rmdir(folder.c_str());
    const int code = -fd;
    if (code == ETIMEDOUT) {
      return fail(AppError::io(IoError::custom(
          IoKind::TimedOut, "the image " + image_path + " did not open within " +
                                std::to_string(kOpenTimeLimit.count() / 1000) + " s")));
    }
    return fail(linux_os_error(code == EINVAL ? "the image " + image_path + " is not a file"
                                              : "cannot read the image " + image_path,
                               code));
  }
  // Opening a link such as /proc/4321/fd/7 reaches the file behind the descriptor, not whatever
  // the user's path names by then. It works while this process keeps the descriptor open, so the
  // CallerImage must outlive the use of path().
  const std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  if (::symlink(target.c_str(), alias.c_str()) != 0) {
    // Saved first because close and rmdir may overwrite errno.
    const int code = errno;
    ::close(fd);
    ::rmdir(folder.c_str());
    return fail(linux_os_error("cannot name the image in the card writer's folder", code));
  }
  return CallerImage(fd, folder, alias);
}

CallerImage::CallerImage(CallerImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      alias_(std::move(other.alias_)) {
  // A moved path may keep its old text; clearing it marks the source as owning nothing, or its
  // destructor would delete the folder now in use.
  other.folder_.clear();
}

CallerImage::~CallerImage() {
  // The link has to go before the folder, since rmdir removes empty folders only. For a missing
  // image no link was made, and the unlink simply fails.
  if (folder_.empty())
    return;
  ::unlink(alias_.c_str());
  ::rmdir(folder_.c_str());
  if (fd_ >= 0)
    ::close(fd_);
}

}  // namespace varnok
