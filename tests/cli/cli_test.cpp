#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/cli/cli_app.h"
#include "app/cli/cli_arguments.h"
#include "app/cli/progress_display.h"
#include "support/recording_event_sink.h"

namespace varnok::cli {
namespace {

TEST(CliArgumentsTest, ParsesEachSubcommand) {
  const auto flash = parse_cli_arguments({"--catalogue-base", "http://127.0.0.1:1", "flash",
                                          "--image", "/i.img", "--target", "sdb", "--ssid", "net",
                                          "--password-stdin", "--yes", "--all-disks"});
  ASSERT_TRUE(flash) << flash.error();
  EXPECT_EQ(flash->subcommand, Subcommand::Flash);
  EXPECT_EQ(flash->catalogue_base, "http://127.0.0.1:1");
  EXPECT_EQ(flash->image, "/i.img");
  EXPECT_EQ(flash->target, "sdb");
  EXPECT_EQ(flash->ssid, "net");
  EXPECT_EQ(flash->password_source, PasswordSource::Stdin);
  EXPECT_TRUE(flash->yes);
  EXPECT_TRUE(flash->all_disks);

  const auto targets = parse_cli_arguments({"targets", "--all-disks"});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->subcommand, Subcommand::Targets);
  EXPECT_TRUE(targets->all_disks);

  const auto invoke = parse_cli_arguments({"invoke", "start_flash", "{}", "--events"});
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->command, "start_flash");
  EXPECT_EQ(invoke->command_args, "{}");
  EXPECT_TRUE(invoke->events);

  const auto download = parse_cli_arguments({"download", "1.2.0", "--json"});
  ASSERT_TRUE(download);
  EXPECT_EQ(download->version, "1.2.0");
  EXPECT_FALSE(download->all_disks);
}

TEST(CliArgumentsTest, RejectsBadUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"format"},
      {"flash", "--image", "/i.img"},
      {"flash", "--image", "/i.img", "--target", "sdb", "--password", "secret"},
      {"flash", "--image", "/i.img", "--target", "sdb", "--password-stdin", "--password-file", "f"},
      {"download"},
      {"download", "1.0", "--username", "u"},
      {"invoke"},
      {"invoke", "a", "b", "c"},
      {"targets", "--ssid"},
      {"targets", "--colour"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parse_cli_arguments(args)) << ::testing::PrintToString(args);
  }
}

TEST(CliArgumentsTest, HelpAndVersionWinOverAnIncompleteCommand) {
  struct Case {
    std::vector<std::string> args;
    InfoRequest info;
  };
  const std::vector<Case> cases = {
      {{"--help"}, InfoRequest::Help},
      {{"-h"}, InfoRequest::Help},
      {{"flash", "--help"}, InfoRequest::Help},
      {{"--json", "-h", "--colour"}, InfoRequest::Help},
      {{"--version"}, InfoRequest::Version},
      {{"download", "--version"}, InfoRequest::Version},
      // An option's value is the value, even when it reads like a request for help.
      {{"flash", "--image", "/i.img", "--target", "sdb", "--ssid", "-h"}, InfoRequest::None},
      {{"targets"}, InfoRequest::None},
  };
  for (const Case& test : cases) {
    const auto parsed = parse_cli_arguments(test.args);
    ASSERT_TRUE(parsed) << ::testing::PrintToString(test.args) << ": " << parsed.error();
    EXPECT_EQ(parsed->info, test.info) << ::testing::PrintToString(test.args);
  }
  EXPECT_EQ(
      parse_cli_arguments({"flash", "--ssid", "-h", "--image", "/i.img", "--target", "sdb"})->ssid,
      "-h");
  EXPECT_EQ(version_text(), "varnok-flasher-cli 1.2.1");
}

TEST(ProgressDisplayTest, FormatsDurationsAndRates) {
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(59.5), "1m 00s");
  EXPECT_EQ(format_duration(3725), "1h 02m");
  EXPECT_EQ(format_duration(-4), "0s");
  EXPECT_EQ(format_rate(50 * 1048576.0), "50.0 MB/s");
  EXPECT_EQ(format_rate(1048576.0), "1.00 MB/s");
  EXPECT_EQ(format_rate(150 * 1048576.0), "150 MB/s");
}

TEST(ProgressDisplayTest, PlainOutputShowsSpeedAndRemainingTime) {
  std::ostringstream out;
  ProgressDisplay display(out, false);
  const Clock::time_point start{};
  const std::uint64_t total = 100 * 1048576ull;
  display.show({"flash", "Writing image to SD card", 0, total, 0}, start);
  display.show({"flash", "Writing image to SD card", total / 2, total, 50},
               start + std::chrono::seconds(5));
  EXPECT_EQ(out.str(),
            "[flash] Writing image to SD card 0%\n"
            "[flash] Writing image to SD card 50%  10.0 MB/s  ETA 5s\n");
}

// A dispatcher whose start_flash waits for the cancel flag, as the real job does between chunks.
class CliAppTest : public ::testing::Test {
 protected:
  CliAppTest() {
    bodies_.start_flash = [this](const StartFlashRequest& request,
                                 EventSink&) -> Result<StartFlashResult> {
      received_ = request;
      while (wait_for_cancel_ && !shared_.flash_cancel.is_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (shared_.flash_cancel.is_requested())
        return fail(AppError::flash_canceled());
      return StartFlashResult{"/media/card/wifi.txt", false};
    };
    bodies_.list_flash_targets = [] {
      return Result<std::vector<FlashTarget>>(
          {{"sdb", "Card Reader", 32000000000ull, StorageKind::SdCard}});
    };
  }

  int run(std::vector<std::string> args, const std::string& input) {
    CommandDispatcher dispatcher({bodies_, shared_, events_, workers_, {}, [](int) {}});
    std::istringstream in(input);
    CliApp app(dispatcher, {in, out_, err_, false}, interrupted_);
    return app.run(*parse_cli_arguments(args));
  }

  CommandBodies bodies_;
  SharedState shared_;
  testing::RecordingEventSink events_;
  WorkerPool workers_;
  std::atomic<bool> interrupted_{false};
  bool wait_for_cancel_ = false;
  std::optional<StartFlashRequest> received_;
  std::ostringstream out_, err_;
};

TEST_F(CliAppTest, FlashReadsThePasswordFromStdinAndAsksFirst) {
  EXPECT_EQ(
      run({"flash", "--image", "/i.img", "--target", "sdb", "--ssid", "home", "--password-stdin"},
          "s3cret\ny\n"),
      kSuccess);
  ASSERT_TRUE(received_);
  EXPECT_EQ(received_->password, "s3cret");
  EXPECT_EQ(received_->ssid, "home");
  EXPECT_EQ(received_->bssid, std::nullopt);
  EXPECT_NE(err_.str().find("All data on Card Reader, 32.0 GB will be erased"), std::string::npos);
  EXPECT_EQ(out_.str(), "Done. Wi-Fi settings written to /media/card/wifi.txt\n");
}

TEST_F(CliAppTest, DeclinedConfirmationWritesNothing) {
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb"}, "n\n"), kCanceled);
  EXPECT_FALSE(received_);
}

TEST_F(CliAppTest, InterruptSendsTheCancelCommand) {
  wait_for_cancel_ = true;
  interrupted_ = true;
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb", "--yes"}, ""), kCanceled);
  EXPECT_EQ(err_.str(), "Flashing canceled by user.\n");
}

TEST_F(CliAppTest, InvokePrintsTheAnswerOrTheError) {
  EXPECT_EQ(run({"invoke", "list_flash_targets"}, ""), kSuccess);
  EXPECT_EQ(
      out_.str(),
      R"([{"device":"sdb","displayName":"Card Reader","sizeBytes":32000000000,"storageKind":"sdCard"}])"
      "\n");
  EXPECT_EQ(run({"invoke", "start_flash", R"({"request":{}})"}, ""), kFailure);
  EXPECT_EQ(err_.str(),
            "invalid args `request` for command `start_flash`: missing field `imagePath`\n");
}

}  // namespace
}  // namespace varnok::cli
