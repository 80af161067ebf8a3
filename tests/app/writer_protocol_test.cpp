#include "core/app/writer_protocol.h"

#include <gtest/gtest.h>

#include "core/app/app_error_text.h"

namespace varnok {
namespace {

// A failure that crossed from the card writer must read exactly as it would have here, and keep
// what callers branch on: a cancel, an operating-system code.
TEST(AppErrorTextTest, EveryKindReadsBackAsItself) {
  // Several details hold colons, brackets or paths of their own, so the reader must not mistake
  // them for the punctuation of the message around them. The last three are I/O errors with a
  // system code, with only a text, and for an early end of data.
  const AppError errors[] = {
      AppError::unsupported_platform(),
      AppError::invalid_input("selected SD card is no longer available"),
      AppError::image_not_found("/home/ann/varnok-1.0-0123456789abcdef.img"),
      AppError::image_empty("/tmp/e.img"),
      AppError::command_failed("pkexec (write cards)", "the password dialog was dismissed"),
      AppError::output_parse("invalid JSON output: x"),
      AppError::network("timed out"),
      AppError::verification("mismatch at byte 4096"),
      AppError::flash_canceled(),
      AppError::download_canceled(),
      AppError::io(IoError::from_os(16, IoKind::Other, "/dev/sdb is in use: mounted at /media")),
      AppError::io(IoError::custom(IoKind::Other, "Image write exceeds the SD card capacity")),
      AppError::io(IoError::end_of_data()),
  };
  for (const AppError& error : errors) {
    SCOPED_TRACE(error.message());
    // Only the message is handed over; kind, text, detail and system code must all be rebuilt from
    // it.
    const AppError read = app_error_from_message(error.message());
    EXPECT_EQ(read.message(), error.message());
    EXPECT_EQ(read.kind(), error.kind());
    EXPECT_EQ(read.text(), error.text());
    EXPECT_EQ(read.detail(), error.detail());
    if (error.io_error() != nullptr) {
      // Must stop the test on null, since the following lines go through the pointer.
      ASSERT_NE(read.io_error(), nullptr);
      EXPECT_EQ(read.io_error()->os_code(), error.io_error()->os_code());
      EXPECT_EQ(read.io_error()->kind(), error.io_error()->kind());
    }
  }
  // A text of no template is shown as it stands.
  EXPECT_EQ(app_error_from_message("Flashing failed somehow").message(),
            "I/O error: Flashing failed somehow");
}

TEST(WriterProtocolTest, TheWriterTakesOnlyAFlashCommandWithItsArguments) {
  // The nested braces build the object {"request":{"imagePath":"a"}}, which has to arrive under
  // args.
  const std::string flash = writer_request_line("start_flash", {{"request", {{"imagePath", "a"}}}});
  const auto accepted = parse_writer_request(flash);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->command, "start_flash");
  EXPECT_EQ(accepted->args["request"]["imagePath"], "a");
  // Empty args are accepted: this step checks that args is an object, not what it holds.
  EXPECT_TRUE(parse_writer_request(R"({"command":"start_flash_cards","args":{}})"));

  // Each line is paired with a fragment of the reason. The key set is exact, so a missing args and
  // an additional user are refused alike. A repeated command counts as not JSON, even though both
  // values agree.
  const std::pair<std::string, std::string> refused[] = {
      {"not json", "the request is not JSON"},
      {R"(["start_flash", {}])", "exactly the keys"},
      {R"({"command":"start_flash"})", "exactly the keys"},
      {R"({"command":"start_flash","args":{},"user":"root"})", "exactly the keys"},
      {R"({"command":"list_flash_targets","args":{}})", "only `start_flash` and"},
      {R"({"command":"relaunch_as_admin","args":{}})", "only `start_flash` and"},
      {R"({"command":7,"args":{}})", "only `start_flash` and"},
      {R"({"command":"start_flash","args":"x"})", "`args` must be an object"},
      {R"({"command":"start_flash","command":"start_flash","args":{}})", "not JSON"},
  };
  for (const auto& [line, why] : refused) {
    SCOPED_TRACE(line);
    const auto request = parse_writer_request(line);
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().find(why), std::string::npos) << request.error();
  }
}

// Root reads these lines from whoever started it: no line may crash it or be half-read.
TEST(WriterProtocolTest, ARequestLineThatIsNoTextOrTooLargeIsRefusedBeforeItIsParsed) {
  const std::string flash = R"({"command":"start_flash","args":{"request":{"imagePath":")";
  const std::string end = R"("}}})";
  const std::size_t deep = 30'000;  // deep enough to overflow a stack, short enough to read
  const std::pair<std::string, std::string> refused[] = {
      {flash + "\xff.img" + end, "not UTF-8 text"},
      {flash + "\xc3(" + end, "not UTF-8 text"},
      {flash + "\xed\xa0\x80" + end, "not UTF-8 text"},  // a UTF-16 surrogate
      {flash + std::string("a\0b", 3) + end, "NUL byte"},
      {flash + std::string(kMaxWriterLineBytes, 'a') + end, "longer than 65536 bytes"},
      {R"({"command":"start_flash","args":{"x":)" + std::string(deep, '[') +
           std::string(deep, ']') + "}}",
       "nest deeper than 16 levels"},
      {std::string(deep, '['), "nest deeper than 16 levels"},
  };
  for (const auto& [line, why] : refused) {
    SCOPED_TRACE(line.substr(0, 80));
    const auto request = parse_writer_request(line);
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().find(why), std::string::npos) << request.error();
  }
  EXPECT_TRUE(parse_writer_request(flash + "K\xc3\xa4rtchen \xe2\x82\xac.img" + end));
}

TEST(WriterProtocolTest, OutputLinesAreJsonWhateverTextTheyCarry) {
  const WriterLine error = parse_writer_line(writer_error_line("cannot read /media/\xff\xfe"));
  ASSERT_TRUE(std::holds_alternative<WriterAnswer>(error));
  EXPECT_EQ(std::get<WriterAnswer>(error).answer.error().message(),
            "I/O error: cannot read /media/\ufffd\ufffd");
  const WriterLine result =
      parse_writer_line(writer_result_line(Json{{"wifiFilePath", "/mnt/\xc3"}}));
  ASSERT_TRUE(std::holds_alternative<WriterAnswer>(result));
  EXPECT_EQ(std::get<WriterAnswer>(result).answer->at("wifiFilePath"), "/mnt/\ufffd");
}

TEST(WriterProtocolTest, OutputLinesReadBackAsEventsAndOneAnswer) {
  const std::string payload =
      R"({"phase":"flash","message":"Writing image to SD card","bytesWritten":5,"totalBytes":10,"percent":50})";
  const WriterLine event = parse_writer_line(writer_event_line("flash-progress", payload));
  ASSERT_TRUE(std::holds_alternative<WriterEvent>(event));
  EXPECT_EQ(std::get<WriterEvent>(event).name, "flash-progress");
  EXPECT_EQ(std::get<WriterEvent>(event).payload_json, payload);

  const Json result = {{"wifiFilePath", nullptr}, {"hotspotMode", true}};
  const WriterLine done = parse_writer_line(writer_result_line(result));
  ASSERT_TRUE(std::holds_alternative<WriterAnswer>(done));
  EXPECT_EQ(std::get<WriterAnswer>(done).answer, result);

  // A cancel keeps its kind across the process edge, also with a note on a card left behind.
  for (const std::string message :
       {"Flashing canceled by user.",
        "Flashing canceled by user. The SD card /dev/sdc is still finishing a write; wait before "
        "you pull it out."}) {
    SCOPED_TRACE(message);
    const WriterLine canceled = parse_writer_line(writer_error_line(message));
    ASSERT_TRUE(std::holds_alternative<WriterAnswer>(canceled));
    ASSERT_FALSE(std::get<WriterAnswer>(canceled).answer);
    EXPECT_EQ(std::get<WriterAnswer>(canceled).answer.error().kind(), ErrorKind::FlashCanceled);
    EXPECT_EQ(std::get<WriterAnswer>(canceled).answer.error().message(), message);
  }

  for (const char* noise : {"", "progress 5%", "[]", R"({"event":"x"})", R"({"error":5})",
                            R"({"result":1,"error":"x"})"}) {
    SCOPED_TRACE(noise);
    EXPECT_TRUE(std::holds_alternative<WriterNoise>(parse_writer_line(noise)));
  }
}

TEST(WriterProtocolTest, TheTargetsOfARequestAreTheCardsItNames) {
  const auto targets = [](const char* line) {
    const auto request = parse_writer_request(line);
    return request ? writer_request_targets(*request) : std::vector<std::string>{"<refused>"};
  };
  EXPECT_EQ(targets(R"({"command":"start_flash","args":{"request":{"targetDevice":"sdb"}}})"),
            std::vector<std::string>{"sdb"});
  EXPECT_EQ(
      targets(
          R"({"command":"start_flash_cards","args":{"request":{"targets":[{"device":"sdb"},7,{"device":"loop3"}]}}})"),
      (std::vector<std::string>{"sdb", "loop3"}));
  EXPECT_EQ(targets(R"({"command":"start_flash","args":{"request":[]}})"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace varnok
