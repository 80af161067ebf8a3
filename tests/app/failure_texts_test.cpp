#include "core/app/failure_texts.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/app/app_error.h"
#include "core/app/app_error_text.h"
#include "core/app/card_writer.h"
#include "core/image/image_checksum.h"
#include "core/image/image_file_name.h"
#include "core/image/image_reader.h"
#include "image/image_fixtures.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

// How the page tests a failure's text against one class.
enum class Match { Exact, Prefix, Anywhere };

struct ClassCase {
  Match match;
  // A failure the core really makes of this class.
  std::function<std::string()> message;
};

// The check of an image whose name carries another hash than its bytes.
std::string image_with_a_wrong_hash() {
  const testing::TempDir dir;
  const std::filesystem::path path = dir / "varnok-1-0123456789abcdef.img";
  testing::write_file(path, testing::pattern_bytes(1000));
  const Result<ImageSource> source = inspect_image(path);
  EXPECT_TRUE(source);
  testing::RecordingEventSink events;
  const CancelFlag cancel;
  ChecksumMemo memo;
  const Result<ImageHash> checked = validate_image_checksum(*source, events, cancel, memo);
  return checked ? std::string() : checked.error().message();
}

bool matches(Match match, std::string_view message, std::string_view text) {
  switch (match) {
    case Match::Exact:
      return message == text;
    case Match::Prefix:
      return message.starts_with(text);
    case Match::Anywhere:
      return message.find(text) != std::string_view::npos;
  }
  return false;
}

// The page reads the same file as the header: a class the page tests for that the core no
// longer produces, or a class added on one side only, fails here.
TEST(FailureTextsTest, EveryClassThePageTestsIsWhatTheCoreSays) {
  const std::map<std::string_view, ClassCase> cases = {
      {"flashCanceled", {Match::Exact, [] { return AppError::flash_canceled().message(); }}},
      {"downloadCanceled", {Match::Exact, [] { return AppError::download_canceled().message(); }}},
      {"verificationFailed",
       {Match::Prefix, [] { return AppError::verification("mismatch at byte 4096").message(); }}},
      {"imageNotFound",
       {Match::Prefix, [] { return AppError::image_not_found("/tmp/gone.img").message(); }}},
      {"imageIntegrity", {Match::Anywhere, image_with_a_wrong_hash}},
      {"imageNameRule",
       {Match::Anywhere, [] { return parse_image_file_name("card.img").error().message(); }}},
      {"cardWriterRefused",
       {Match::Prefix,
        [] {
          return AppError::command_failed(std::string(kCardWriterLabel),
                                          "the password dialog was dismissed")
              .message();
        }}},
  };
  EXPECT_EQ(cases.size(), failure_text::kEvery.size()) << "a class without a case here";
  for (const failure_text::Entry& entry : failure_text::kEvery) {
    const auto found = cases.find(entry.key);
    ASSERT_NE(found, cases.end()) << entry.key << " has no failure of the core here";
    const std::string message = found->second.message();
    EXPECT_TRUE(matches(found->second.match, message, entry.text))
        << entry.key << ": \"" << message << "\" is not of the class \"" << entry.text << "\"";
  }
}

// A cancel with a note stays a cancel on its way through another process, and the page can tell
// it by the canceled text and the blank after it.
TEST(FailureTextsTest, ACancelWithANoteStartsWithTheCanceledText) {
  const std::string note =
      "The SD card /dev/sdc is still finishing a write; wait before you pull it out.";
  const AppError canceled = AppError::flash_canceled(note);
  EXPECT_EQ(canceled.message(), std::string(failure_text::kFlashCanceled) + " " + note);
  const AppError read_back = app_error_from_message(canceled.message());
  EXPECT_EQ(read_back.kind(), ErrorKind::FlashCanceled);
  EXPECT_EQ(read_back.text(), note);
}

}  // namespace
}  // namespace varnok
