/*
 * Builds each kind of core error through a named factory and turns it into the one text users and
 * the page see. A factory stores only the raw payload; the wording is added when message() asks
 * message_without_note() for the sentence of the kind and puts the note after it.
 * app_error_from_message reads these same sentences back into errors, so a changed prefix or
 * separator here has to be changed there too.
 */
#include "core/app/app_error.h"

#include "core/app/failure_texts.h"
#include "core/app/utf8.h"

namespace varnok {

AppError AppError::invalid_input(std::string text) {
  return AppError(ErrorKind::InvalidInput, std::move(text));
}

AppError AppError::image_not_found(const std::filesystem::path& path) {
  return AppError(ErrorKind::ImageNotFound, path_text(path));
}

AppError AppError::image_empty(const std::filesystem::path& path) {
  return AppError(ErrorKind::ImageEmpty, path_text(path));
}

AppError AppError::command_failed(std::string program_label, std::string detail) {
  return AppError(ErrorKind::CommandFailed, std::move(program_label), std::move(detail));
}

AppError AppError::output_parse(std::string text) {
  return AppError(ErrorKind::OutputParse, std::move(text));
}

AppError AppError::network(std::string text) {
  return AppError(ErrorKind::Network, std::move(text));
}

AppError AppError::verification(std::string text) {
  return AppError(ErrorKind::Verification, std::move(text));
}

AppError AppError::io(IoError error) {
  AppError result(ErrorKind::Io);
  result.io_ = std::move(error);
  return result;
}

AppError AppError::with_note(std::string note) const {
  // Works on a copy and appends, so earlier notes stay: "; a" and then "; b" end the message with
  // "; a; b".
  AppError noted = *this;
  noted.note_ += note;
  return noted;
}

std::string AppError::message() const {
  return message_without_note() + note_;
}

std::string AppError::message_without_note() const {
  switch (kind_) {
    case ErrorKind::UnsupportedPlatform:
      return "Unsupported platform. Flashing is currently implemented for macOS and Windows in "
             "this build.";
    case ErrorKind::InvalidInput:
      return "Invalid input: " + text_;
    case ErrorKind::ImageNotFound:
      return std::string(failure_text::kImageNotFound) + text_;
    case ErrorKind::ImageEmpty:
      return "Image file is empty: " + text_;
    case ErrorKind::CommandFailed:
      // The backtick, colon and space after the label are the separator by which
      // command_failed_from_text splits label and detail again.
      return "Failed to run `" + text_ + "`: " + detail_;
    case ErrorKind::OutputParse:
      return "Could not parse system output: " + text_;
    case ErrorKind::Network:
      return "Network error: " + text_;
    case ErrorKind::Verification:
      return std::string(failure_text::kVerificationFailed) + text_;
    case ErrorKind::FlashCanceled:
      return text_.empty() ? std::string(failure_text::kFlashCanceled)
                           : std::string(failure_text::kFlashCanceled) + " " + text_;
    case ErrorKind::DownloadCanceled:
      return std::string(failure_text::kDownloadCanceled);
    case ErrorKind::Io:
      // std::get cannot throw here: the constructor is private, and io() is the one factory that
      // sets the Io kind, filling io_ as it does.
      return "I/O error: " + std::get<IoError>(io_).text();
  }
  return {};
}

namespace {

// Paths are bytes on POSIX systems and UTF-16 on Windows.
template <typename NativeString>
std::string native_to_utf8(const NativeString& text) {
  // The branch not taken is discarded for the platform's string type, which is why this is a
  // template.
  if constexpr (sizeof(typename NativeString::value_type) == 1) {
    return to_valid_utf8(text);
  } else {
    return wide_to_utf8_lossy(text);
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return native_to_utf8(path.native());
}

}  // namespace varnok
