#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/app_error.h"
#include "core/app/environment_lookup.h"
#include "core/image/image_handle.h"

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
// user that the user could not read, and reads it as the user sees it: a file whose content
// depends on who reads it gives the user's bytes. The opener hands this one open file to the
// flash job for that path, and refuses any other: the job never opens an image itself. A missing
// file is reported by the job, in its own order of checks, as the opener's answer.
Result<ImageOpener> open_caller_image(const std::string& image_path,
                                      std::optional<std::uint32_t> caller);

}  // namespace varnok
