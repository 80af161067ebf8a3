/*
 * Pins down the texts and error details that AppError and IoError give their callers. The tests
 * build errors through the factory functions and compare the finished message, the kind and the
 * system code. They cover every message template listed here, the mapping from errno values to
 * kinds, and paths that are not valid Unicode.
 */
#include "core/app/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/non_unicode_path.h"

namespace varnok {
namespace {

struct MessageCase {
  AppError error;
  std::string message;
};

TEST(AppErrorTest, EveryKindFormatsItsTemplate) {
  // The I/O rows show when a code is appended: errors built by end_of_data or custom end with
  // their text, while from_os with 740 adds " (os error 740)".
  const std::vector<MessageCase> cases = {
      {AppError::unsupported_platform(),
       "Unsupported platform. Flashing is currently implemented for macOS and Windows in this "
       "build."},
      {AppError::invalid_input("image path is required"), "Invalid input: image path is required"},
      {AppError::image_not_found("/tmp/a.img"), "Image file not found: /tmp/a.img"},
      {AppError::image_empty("/tmp/b.img"), "Image file is empty: /tmp/b.img"},
      {AppError::command_failed("diskpart", "command failed without details"),
       "Failed to run `diskpart`: command failed without details"},
      {AppError::output_parse("invalid JSON output: x"),
       "Could not parse system output: invalid JSON output: x"},
      {AppError::network("timed out"), "Network error: timed out"},
      {AppError::verification("mismatch at byte 4096"),
       "Verification failed: mismatch at byte 4096"},
      {AppError::flash_canceled(), "Flashing canceled by user."},
      {AppError::download_canceled(), "Download canceled by user."},
      {AppError::io(IoError::end_of_data()), "I/O error: failed to fill whole buffer"},
      {AppError::io(IoError::custom(IoKind::WriteZero, "Image write exceeds the SD card capacity")),
       "I/O error: Image write exceeds the SD card capacity"},
      {AppError::io(
           IoError::from_os(740, IoKind::Other, "The requested operation requires elevation.")),
       "I/O error: The requested operation requires elevation. (os error 740)"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows all the wrong
  // texts.
  for (const MessageCase& c : cases)
    EXPECT_EQ(c.error.message(), c.message);
}

TEST(AppErrorTest, IoErrorKeepsCodeAndKind) {
  const AppError error = AppError::io(IoError::from_errno(EINTR));
  // ASSERT stops the test here on null, since the next lines dereference the pointer.
  ASSERT_NE(error.io_error(), nullptr);
  EXPECT_EQ(error.io_error()->kind(), IoKind::Interrupted);
  EXPECT_EQ(error.io_error()->os_code(), EINTR);
  // Only the ending is compared, because the system's wording for EINTR differs between platforms.
  EXPECT_TRUE(error.message().ends_with(" (os error " + std::to_string(EINTR) + ")"));
  EXPECT_EQ(AppError::io(IoError::end_of_data()).io_error()->kind(), IoKind::EndOfData);
  // An error that is not an Io error has no I/O details, so callers must check for null before
  // using them.
  EXPECT_EQ(AppError::network("x").io_error(), nullptr);
}

TEST(AppErrorTest, ErrnoValuesMapToKinds) {
  // ENOENT stands for the codes without a kind of their own, which fall back to Other. The code
  // streamed after the check names the failing row.
  const std::vector<std::pair<int, IoKind>> cases = {
      {ETIMEDOUT, IoKind::TimedOut},
      {ECONNRESET, IoKind::ConnectionReset},
      {ECONNABORTED, IoKind::ConnectionAborted},
      {EPIPE, IoKind::BrokenPipe},
      {ENOENT, IoKind::Other},
  };
  for (const auto& [code, kind] : cases)
    EXPECT_EQ(IoError::from_errno(code).kind(), kind) << code;
}

TEST(AppErrorTest, PathWithInvalidUtf8ShowsReplacementCharacter) {
  const std::filesystem::path path = testing::non_unicode_path({}, "/media/card", ".img");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It appears once, between the
  // readable parts, so the rest of the path survives in the message.
  EXPECT_EQ(AppError::image_not_found(path).message(),
            "Image file not found: /media/card\xEF\xBF\xBD.img");
}

}  // namespace
}  // namespace varnok
