#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app/app_error.h"
#include "core/app/environment_lookup.h"

namespace varnok {

// What the card writer, running as root for another user, needs from the system.

bool running_as_root();

// The user pkexec ran the writer for. pkexec sets PKEXEC_UID itself and clears the rest of the
// environment, so the caller cannot name another; without it the caller is root.
std::optional<std::uint32_t> pkexec_caller(const EnvironmentLookup& environment);

// The writer cancels its job when its caller goes: a terminal's Ctrl-C or hang-up, or a closed
// pipe, must not end it before it has cancelled, which leaves the card without the image's
// header. Its input ending is what tells it.
void ignore_caller_signals();

// The writer's standard input as lines of at most `max_line_bytes`.
class StandardInputLines {
 public:
  explicit StandardInputLines(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // The next complete line, waiting at most `wait`; nothing when none came or the input ended.
  std::optional<std::string> next(std::chrono::milliseconds wait);
  bool ended() const { return ended_; }
  // A line grew past the limit without ending; the input counts as ended, nothing more is read.
  bool overran() const { return overran_; }

 private:
  std::size_t max_line_bytes_;
  std::string pending_;
  bool ended_ = false;
  bool overran_ = false;
};

// The image a request names, opened with its caller's rights, so that root reads nothing for a
// user that the user could not read. `path()` names that open file under the image's own file
// name (which carries its hash), in a folder only root can enter; the flash job opens it there.
class CallerImage {
 public:
  static Result<CallerImage> open(const std::string& image_path,
                                  std::optional<std::uint32_t> caller);
  CallerImage(CallerImage&& other) noexcept;
  CallerImage& operator=(CallerImage&&) = delete;
  CallerImage(const CallerImage&) = delete;
  ~CallerImage();

  const std::filesystem::path& path() const { return alias_; }

 private:
  CallerImage(int fd, std::filesystem::path folder, std::filesystem::path alias)
      : fd_(fd), folder_(std::move(folder)), alias_(std::move(alias)) {}

  int fd_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path alias_;
};

}  // namespace varnok
