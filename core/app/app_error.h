#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "core/app/io_error.h"

namespace varnok {

enum class ErrorKind {
  UnsupportedPlatform,
  InvalidInput,
  ImageNotFound,
  ImageEmpty,
  CommandFailed,
  OutputParse,
  Network,
  Verification,
  FlashCanceled,
  DownloadCanceled,
  Io,
};

// The one error of the core. Its message is the only form in which it leaves the core, and the
// page tests several messages literally, so the templates below are part of the interface.
class AppError {
 public:
  static AppError unsupported_platform() { return AppError(ErrorKind::UnsupportedPlatform); }
  static AppError invalid_input(std::string text);
  static AppError image_not_found(const std::filesystem::path& path);
  static AppError image_empty(const std::filesystem::path& path);
  static AppError command_failed(std::string program_label, std::string detail);
  static AppError output_parse(std::string text);
  static AppError network(std::string text);
  static AppError verification(std::string text);
  // `note` says what the user should know beyond the cancel (a card still finishing a write).
  static AppError flash_canceled(std::string note = {}) {
    return AppError(ErrorKind::FlashCanceled, std::move(note));
  }
  static AppError download_canceled() { return AppError(ErrorKind::DownloadCanceled); }
  static AppError io(IoError error);

  ErrorKind kind() const { return kind_; }
  // The payload text: the input text, the path, the program label of CommandFailed, or the
  // note of FlashCanceled.
  const std::string& text() const { return text_; }
  // The second text of CommandFailed.
  const std::string& detail() const { return detail_; }
  // The I/O error of the Io kind, or null for every other kind.
  const IoError* io_error() const { return std::get_if<IoError>(&io_); }

  // The same error with what the user must know beyond it said last ("; the image header may
  // still be on the card"); its kind stays what it was.
  AppError with_note(std::string note) const;
  const std::string& note() const { return note_; }

  std::string message() const;

 private:
  std::string message_without_note() const;

  explicit AppError(ErrorKind kind, std::string text = {}, std::string detail = {})
      : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string text_;
  std::string detail_;
  std::variant<std::monostate, IoError> io_;
  std::string note_;
};

template <typename T>
using Result = tl::expected<T, AppError>;
using Status = Result<void>;

inline tl::unexpected<AppError> fail(AppError error) {
  return tl::unexpected(std::move(error));
}

// The text of a path as the user or the program gave it, with bytes that are not valid UTF-8
// shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace varnok
