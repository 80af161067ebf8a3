#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Callers branch on the kind (a short read ends the data, an interrupted call is retried, a reset
// connection is worth another download attempt), so it travels with the error.
enum class IoKind {
  EndOfData,
  Interrupted,
  WriteZero,
  TimedOut,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  InvalidData,
  Unsupported,
  // Another medium than the one the user confirmed answers under the card's name.
  MediumChanged,
  Other,
};

class IoError {
 public:
  // An error the operating system reported: its description plus " (os error N)".
  static IoError from_os(int code, IoKind kind, std::string description);
  // A POSIX errno value, described by the C library and classified by its meaning.
  static IoError from_errno(int code);
  // An error the program makes itself; its text is shown as it stands.
  static IoError custom(IoKind kind, std::string text);
  // The read that needed more bytes than the source had.
  static IoError end_of_data();

  // The same error with what was being done said first ("cannot read X at byte N: ...").
  IoError in_context(std::string_view context) const;

  IoKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& text() const { return text_; }

 private:
  IoError(IoKind kind, std::optional<int> os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  IoKind kind_;
  std::optional<int> os_code_;
  std::string text_;
};

}  // namespace varnok
