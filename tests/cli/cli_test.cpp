/*
 * Drives the command-line front end in process: argument parsing, progress text, and whole runs of
 * CliApp against a real CommandDispatcher whose command bodies are replaced by lambdas. The plain
 * tests call parser and display functions directly. The CliAppTest cases set fields of the
 * fixture, call run() with arguments and the text of standard input, then compare the exit code,
 * the two output streams and the request that reached a body. The bodies read those fields when
 * they are called, so a field has to be set before run(). An empty received request is the proof
 * that a run stopped before any flash job.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/cli/cli_app.h"
#include "app/cli/cli_arguments.h"
#include "app/cli/progress_display.h"
#include "core/app/json_codec.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/image_cache.h"
#include "core/image/image_reader.h"
#include "support/recording_event_sink.h"
#include "support/without_root.h"

namespace varnok::cli {
namespace {

TEST(CliArgumentsTest, ParsesEachSubcommand) {
  // --catalogue-base stands before the subcommand and the other options after it, so both
  // positions have to be accepted.
  const auto flash = parse_cli_arguments({"--catalogue-base", "http://127.0.0.1:1", "flash",
                                          "--image", "/i.img", "--target", "sdb", "--ssid", "net",
                                          "--password-stdin", "--yes", "--all-disks"});
  ASSERT_TRUE(flash) << flash.error();
  EXPECT_EQ(flash->subcommand, Subcommand::Flash);
  EXPECT_EQ(flash->catalogue_base, "http://127.0.0.1:1");
  EXPECT_EQ(flash->image, "/i.img");
  // Targets are a list even when one card is named; the repeated --target further down adds to it
  // in the order typed.
  EXPECT_EQ(flash->targets, std::vector<std::string>{"sdb"});
  EXPECT_EQ(flash->ssid, "net");
  EXPECT_EQ(flash->password_source, PasswordSource::Stdin);
  EXPECT_TRUE(flash->yes);
  EXPECT_TRUE(flash->all_disks);

  const auto targets = parse_cli_arguments({"targets", "--all-disks"});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->subcommand, Subcommand::Targets);
  EXPECT_TRUE(targets->all_disks);

  // The two words after invoke are taken by position as command name and JSON arguments, and an
  // option may still follow them.
  const auto invoke = parse_cli_arguments({"invoke", "start_flash", "{}", "--events"});
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->command, "start_flash");
  EXPECT_EQ(invoke->command_args, "{}");
  EXPECT_TRUE(invoke->events);

  const auto several =
      parse_cli_arguments({"flash", "--image", "/i.img", "--target", "sdb", "--target", "sdc"});
  ASSERT_TRUE(several) << several.error();
  EXPECT_EQ(several->targets, (std::vector<std::string>{"sdb", "sdc"}));

  const auto download = parse_cli_arguments({"download", "1.2.0", "--json"});
  ASSERT_TRUE(download);
  EXPECT_EQ(download->version, "1.2.0");
  // A switch that was not given stays false.
  EXPECT_FALSE(download->all_disks);
}

TEST(CliArgumentsTest, RejectsBadUsage) {
  // In order: no subcommand, an unknown one, flash without a target, a password written on the
  // command line, two password sources at once, and the same card named twice. The rest lack a
  // required word, have one too many, or carry an option that their subcommand does not take.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"format"},
      {"flash", "--image", "/i.img"},
      {"flash", "--image", "/i.img", "--target", "sdb", "--password", "secret"},
      {"flash", "--image", "/i.img", "--target", "sdb", "--password-stdin", "--password-file", "f"},
      {"flash", "--image", "/i.img", "--target", "sdb", "--target", "sdc", "--target", "sdb"},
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
  std::vector<std::string> seventeen_cards = {"flash", "--image", "/i.img"};
  // Yields sda to sdq, 17 different names, one over the limit. They must differ, or the run would
  // be refused for a repeated card and the limit would go untested.
  for (char card = 'a'; card < 'a' + 17; ++card)
    seventeen_cards.insert(seventeen_cards.end(), {"--target", std::string("sd") + card});
  const auto refused = parse_cli_arguments(seventeen_cards);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at most 16 --target in one run");
}

TEST(CliArgumentsTest, HelpAndVersionWinOverAnIncompleteCommand) {
  struct Case {
    std::vector<std::string> args;
    InfoRequest info;
  };
  // Most of the commands here would be refused without the help or version request: flash has no
  // image or target, download no version, and --colour is unknown even when it comes after -h.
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
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << ::testing::PrintToString(test.args) << ": " << parsed.error();
    EXPECT_EQ(parsed->info, test.info) << ::testing::PrintToString(test.args);
  }
  // Here --ssid comes first, so -h is met before the required options; it must still be stored as
  // the network name.
  EXPECT_EQ(
      parse_cli_arguments({"flash", "--ssid", "-h", "--image", "/i.img", "--target", "sdb"})->ssid,
      "-h");
  // The version number is spelled out here, so this line has to change together with the one the
  // program reports.
  EXPECT_EQ(version_text(), "varnok-flasher-cli 1.2.1");
}

TEST(ProgressDisplayTest, FormatsDurationsAndRates) {
  EXPECT_EQ(format_duration(0), "0s");
  // Seconds are rounded before they are split into minutes: 59.5 becomes 60, which is 1m 00s and
  // not 0m 60s.
  EXPECT_EQ(format_duration(59.5), "1m 00s");
  // 3725 s is 1 h, 2 min and 5 s; from an hour up the seconds are dropped.
  EXPECT_EQ(format_duration(3725), "1h 02m");
  // A negative remaining time is shown as zero.
  EXPECT_EQ(format_duration(-4), "0s");
  // A megabyte is 1048576 bytes here, and the number keeps three significant digits: 50.0, 1.00,
  // 150.
  EXPECT_EQ(format_rate(50 * 1048576.0), "50.0 MB/s");
  EXPECT_EQ(format_rate(1048576.0), "1.00 MB/s");
  EXPECT_EQ(format_rate(150 * 1048576.0), "150 MB/s");
}

TEST(ProgressDisplayTest, PlainOutputShowsSpeedAndRemainingTime) {
  std::ostringstream out;
  ProgressDisplay display(out, false);
  // The caller passes the time in, so five seconds of progress can be played without sleeping.
  const Clock::time_point start{};
  const std::uint64_t total = 100 * 1048576ull;
  display.show({"flash", "Writing image to SD card", 0, total, 0}, start);
  // 50 of 100 MB in 5 s gives 10.0 MB/s, and the other 50 MB at that rate take 5 s more. The first
  // call has no earlier sample to measure against, so its line shows neither rate nor ETA.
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
    // The lambdas capture this and look at the fixture's fields at call time, which is why a test
    // can change them after construction and between runs.
    bodies_.start_flash = [this](const StartFlashRequest& request, EventSink&,
                                 CardClaim) -> Result<StartFlashResult> {
      // Stored before the wait, so that a canceled run also leaves its request behind.
      received_ = request;
      // Once wait_for_cancel_ is set, a cancel request is the one way out of this loop; a test
      // that sets it without also interrupting the run would hang.
      while (wait_for_cancel_ && !shared_.flash_cancel.is_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (shared_.flash_cancel.is_requested())
        return fail(AppError::flash_canceled(cancel_note_));
      // A file path with hotspot mode off makes the front end report where the Wi-Fi settings
      // went.
      return StartFlashResult{"/media/card/wifi.txt", false};
    };
    // Runs after the member initialisers, so folder_ already exists on disk. The temporary stream
    // closes at the end of the statement and the file is complete before any run.
    std::ofstream(image_) << "image";
    bodies_.is_flash_elevated = [this] { return Result<bool>(can_write_cards_); };
    bodies_.list_flash_targets = [this] {
      return Result<std::vector<FlashTarget>>(
          {{"sdb", "Card Reader", 32000000000ull, StorageKind::SdCard, identity_of_sdb_},
           {"sdc", "USB Reader", 16000000000ull, StorageKind::SdCard, "diskseq:8:16000000000"}});
    };
    // The page's several-card command: each card's outcome as set by the test, and its end sent
    // as the job sends it; a canceled run cancels every card.
    bodies_.start_flash_cards = [this](const StartFlashCardsRequest& request, EventSink& events,
                                       CardClaims) -> Result<StartFlashCardsResult> {
      multi_received_ = request;
      while (wait_for_cancel_ && !shared_.flash_cancel.is_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // One progress event for the first card, sent after any wait, so the front end handles a
      // per-card event in the same run as the end events.
      emit_flash_progress_for_card(events, request.targets.front().device);
      StartFlashCardsResult run;
      for (const FlashCardTarget& target : request.targets) {
        const Result<StartFlashResult> outcome = outcome_of(target.device);
        // The fields are device, success, error text and Wi-Fi file; the error is set only for a
        // failed card, the file only for a written one.
        run.cards.push_back({target.device, outcome.has_value(),
                             outcome ? std::nullopt : std::optional(outcome.error().message()),
                             outcome ? outcome->wifi_file_path : std::nullopt});
        // The event carries the same fields as the card's entry in the final answer, plus
        // "erased". That flag decides between "was cleaned" and "was not touched" in the text for
        // a canceled card; the expected output for a verification failure has neither sentence.
        Json ended = encode(run.cards.back());
        // When a cancel comes, it comes after the first card was cleaned.
        ended["erased"] = target.device == request.targets.front().device;
        events.emit(kFlashCardEndedEvent, ended.dump());
      }
      return run;
    };
  }

  Result<StartFlashResult> outcome_of(const std::string& device) const {
    // Cancel is tested first, so it overrides failing_card_ and every card of a canceled run
    // reports the cancel.
    if (shared_.flash_cancel.is_requested())
      return fail(AppError::flash_canceled());
    if (failing_card_ == device)
      return fail(AppError::verification("mismatch at byte 7"));
    // No Wi-Fi file and hotspot mode on, which the summary prints as "OK, hotspot mode".
    return StartFlashResult{std::nullopt, true};
  }

  static void emit_flash_progress_for_card(EventSink& events, const std::string& device) {
    // The JSON is put together by hand and the device name goes in unescaped, so it must be a
    // plain name such as sdb.
    events.emit("flash-progress", R"({"phase":"flash","message":"Writing image to SD card",)"
                                  R"("bytesWritten":5,"totalBytes":10,"percent":50,"device":")" +
                                      device + "\"}");
  }

  ~CliAppTest() override { std::filesystem::remove_all(folder_); }

  // The cases name the image /i.img; a real file with a well-formed name stands in for it, since
  // the image is checked before the user is asked.
  int run(std::vector<std::string> args, const std::string& input) {
    // Replaces whole arguments equal to /i.img; a path that merely contains that text is left
    // alone.
    std::replace(args.begin(), args.end(), std::string("/i.img"), image_.string());
    // The front end hears the dispatcher's events, as the program's own sink hands them over.
    struct ToApp final : EventSink {
      testing::RecordingEventSink& recorded;
      CliApp* app = nullptr;
      explicit ToApp(testing::RecordingEventSink& sink) : recorded(sink) {}
      void emit(std::string_view event, std::string payload_json) noexcept override {
        // The app has to see the payload before the next statement moves it into the recorder.
        if (app)
          app->on_event(event, payload_json);
        recorded.emit(event, std::move(payload_json));
      }
    } events(events_);
    CommandDispatcher dispatcher({bodies_, shared_, events, workers_, {}, [](int) {}});
    // Holds everything the user types during the run: a password line, if one is read, comes
    // before the answer to the prompt.
    std::istringstream in(input);
    CliApp app(dispatcher, {in, out_, err_, false}, interrupted_, cached_images_);
    // The dispatcher needs the sink and the app needs the dispatcher, so the sink is built first
    // with a null app and linked here. Until then events are recorded but not shown to an app.
    events.app = &app;
    // The parse result is dereferenced unchecked: callers must pass arguments that parse, and bad
    // usage belongs in the parser tests above.
    return app.run(*parse_cli_arguments(args));
  }

  // The random number keeps test processes running at the same time out of each other's folder. It
  // is declared before image_, which is built from it, since members are initialised in
  // declaration order.
  const std::filesystem::path folder_ = [] {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("varnok-cli-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  const std::filesystem::path image_ = folder_ / "varnok-1.0.0-0123456789abcdef.img";
  // Not const, because one test changes it to imitate another card being put in the reader.
  std::string identity_of_sdb_ = "diskseq:7:32000000000";
  CommandBodies bodies_;
  SharedState shared_;
  testing::RecordingEventSink events_;
  WorkerPool workers_;
  // Stands for the user's interrupt. Tests set it before run(), so the interrupt is already
  // pending when the job starts.
  std::atomic<bool> interrupted_{false};
  bool wait_for_cancel_ = false;
  std::string cancel_note_;
  bool can_write_cards_ = true;
  // Empty as long as start_flash has not been called; it keeps its value across run() calls, so a
  // test that runs twice resets it if it needs a fresh answer.
  std::optional<StartFlashRequest> received_;
  CachedImageLister cached_images_;
  std::optional<StartFlashCardsRequest> multi_received_;
  // The device whose write fails verification; empty matches no listed card, so all succeed.
  std::string failing_card_;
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
  // Card sizes are decimal, 32000000000 bytes being 32.0 GB, unlike the rates above. The question
  // goes to the error stream, which leaves the result line alone in out_.
  EXPECT_NE(err_.str().find("All data on Card Reader, 32.0 GB will be erased"), std::string::npos);
  EXPECT_EQ(out_.str(), "Done. Wi-Fi settings written to /media/card/wifi.txt\n");
}

// The card the user was asked about is the one the job may write: another card put in the reader
// while the question is open shows another identity, which the job refuses.
TEST_F(CliAppTest, TheCardShownInThePromptIsTheCardPassedOn) {
  bodies_.list_flash_targets = [this] {
    // The old identity is copied before the field changes, so this listing returns 7 and any later
    // one would return 9. Expecting 7 in the request shows that the identity comes from the
    // listing the user was shown.
    const std::string shown = identity_of_sdb_;
    identity_of_sdb_ = "diskseq:9:32000000000";  // swapped once the prompt is printed
    return Result<std::vector<FlashTarget>>(
        {{"sdb", "Card Reader", 32000000000ull, StorageKind::SdCard, shown}});
  };
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb"}, "y\n"), kSuccess);
  ASSERT_TRUE(received_);
  EXPECT_EQ(received_->target_identity, "diskseq:7:32000000000");

  received_.reset();
  identity_of_sdb_ = "diskseq:7:32000000000";
  // Puts back a listing with both cards and a stable identity, since the body above names one card
  // and alters the field on each call.
  bodies_.list_flash_targets = [this] {
    return Result<std::vector<FlashTarget>>(
        {{"sdb", "Card Reader", 32000000000ull, StorageKind::SdCard, identity_of_sdb_},
         {"sdc", "USB Reader", 16000000000ull, StorageKind::SdCard, "diskseq:8:16000000000"}});
  };
  // sdc is typed before sdb although the listing has them the other way round: the request must
  // follow the typed order, each device with its own identity.
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdc", "--target", "sdb", "--yes"}, ""),
            kSuccess);
  ASSERT_TRUE(multi_received_);
  EXPECT_EQ(multi_received_->targets,
            (std::vector<FlashCardTarget>{{"sdc", "diskseq:8:16000000000"},
                                          {"sdb", "diskseq:7:32000000000"}}));
}

// Nothing is asked about an image or a card that cannot be flashed.
TEST_F(CliAppTest, WhatCanBeCheckedWithoutACardIsCheckedBeforeAsking) {
  // This file exists but has no version or hash in its name, so the name check is what stops it.
  // missing.img breaks the name rule too, yet its expected error is the missing file: existence is
  // checked first.
  std::ofstream(folder_ / "image.img") << "image";
  struct Case {
    std::string image;
    std::vector<std::string> targets;
    std::string error;
  };
  const Case cases[] = {
      {(folder_ / "missing.img").string(),
       {"sdb"},
       "The image " + (folder_ / "missing.img").string() + " does not exist.\n"},
      {(folder_ / "image.img").string(),
       {"sdb"},
       "Invalid input: image filename must match `varnok-<version>-<16 hex hash>.img` (or "
       ".img.gz/.img.zip)\n"},
      {"/i.img",
       {"sdb", "sdx"},
       "No disk sdx is listed; `varnok-flasher-cli targets` shows the cards that are.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The stream collects text across runs, and the comparison below is with the whole text.
    err_.str("");
    std::vector<std::string> args = {"flash", "--image", c.image};
    for (const std::string& target : c.targets) {
      args.push_back("--target");
      args.push_back(target);
    }
    // The input would say yes to a prompt, so a question asked too early would let the job start
    // and fill one of the requests. The exact match on err_ also rules out any prompt text.
    EXPECT_EQ(run(args, "y\n"), kFailure);
    EXPECT_EQ(err_.str(), c.error);
    EXPECT_FALSE(received_);
    EXPECT_FALSE(multi_received_);
  }
}

#ifndef _WIN32
// An image in a folder this user may not enter is there, only out of reach.
TEST_F(CliAppTest, AnImageInAFolderThisUserCannotEnterIsNotReadable) {
  const std::filesystem::path locked = folder_ / "locked";
  std::filesystem::create_directory(locked);
  const std::filesystem::path image = locked / image_.filename();
  // The name is well formed, so access is the only thing left to fail. The outer folder is opened
  // to everyone so that a user without root rights gets as far as the locked one. Mode 0 would not
  // stop root, hence under root the folder is merely private to root and the run is made without
  // those rights; otherwise mode 0 shuts out the owner too.
  std::ofstream(image) << "image";
  ::chmod(folder_.c_str(), 0755);
  ::chmod(locked.c_str(), ::geteuid() == 0 ? 0700 : 0);
  // Exit code and message come back joined in one string. Afterwards the folder's mode is
  // restored, as the fixture has to be able to delete it.
  const std::string said = testing::without_root([&] {
    const int exit_code = run({"flash", "--image", image.string(), "--target", "sdb"}, "y\n");
    return std::to_string(exit_code) + " " + err_.str();
  });
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(said, std::to_string(kFailure) + " The image " + image.string() +
                      " is not readable: Permission denied (os error 13).\n");
  EXPECT_FALSE(received_);
}
#endif

// A user without the rights, and no way to ask for them, is told so before the erase question.
TEST_F(CliAppTest, RightsAreCheckedBeforeAsking) {
  can_write_cards_ = false;
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb"}, "y\n"), kFailure);
  EXPECT_EQ(err_.str(),
            "Writing a card needs administrator rights, which this program cannot ask for here: "
            "run varnok-flasher-cli as an administrator (root), or install the Varnok Flasher "
            "package, whose card writer asks for them.\n");
  EXPECT_FALSE(received_);
}

TEST_F(CliAppTest, DeclinedConfirmationWritesNothing) {
  // Declining has its own exit code, kCanceled, the same as an interrupt and distinct from a
  // failure.
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb"}, "n\n"), kCanceled);
  EXPECT_FALSE(received_);
}

// A card given up on after the cancel says so, and the run still ends as canceled.
TEST_F(CliAppTest, InterruptSendsTheCancelCommand) {
  const std::string still_writing =
      "The SD card /dev/sdb is still finishing a write; wait before you pull it out.";
  for (const std::string& note : {std::string(), still_writing}) {
    SCOPED_TRACE(note);
    err_.str("");
    // Holds the job open until the cancel arrives; without it the body could finish before the
    // interrupt is acted on.
    wait_for_cancel_ = true;
    interrupted_ = true;
    cancel_note_ = note;
    EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb", "--yes"}, ""), kCanceled);
    EXPECT_EQ(err_.str(), note.empty() ? "Flashing canceled by user.\n"
                                       : "Flashing canceled by user. " + note + "\n");
  }
}

TEST_F(CliAppTest, SeveralCardsAreListedInThePromptAndSummarisedOneByOne) {
  struct Case {
    const char* name;
    std::string failing_card;
    bool wait_for_cancel;
    std::vector<std::string> extra;
    int exit_code;
    std::string out;
  };
  // The rows share one fixture, and the fixture never clears shared_.flash_cancel. The JSON row
  // follows the interrupted one and expects sdb to succeed, so it also shows that a new run does
  // not inherit the earlier cancel.
  const Case cases[] = {
      {"all written", "", false, {}, kSuccess, "sdb: OK, hotspot mode\nsdc: OK, hotspot mode\n"},
      {"one failed",
       "sdc",
       false,
       {},
       kFailure,
       "sdb: OK, hotspot mode\nsdc: failed: Verification failed: mismatch at byte 7\n"},
      {"interrupted",
       "",
       true,
       {},
       kCanceled,
       "sdb: failed: Flashing canceled by user. The card was cleaned: what it held is gone.\n"
       "sdc: failed: Flashing canceled by user. The card was not touched.\n"},
      {"as JSON",
       "sdc",
       false,
       {"--json"},
       kFailure,
       Json::array({{{"targetDevice", "sdb"},
                     {"ok", true},
                     {"result", {{"wifiFilePath", nullptr}, {"hotspotMode", true}}}},
                    {{"targetDevice", "sdc"},
                     {"ok", false},
                     {"error", "Verification failed: mismatch at byte 7"}}})
               .dump(2) +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    err_.str("");
    // All three fields are set for each row, so nothing carries over from the row before.
    failing_card_ = c.failing_card;
    wait_for_cancel_ = c.wait_for_cancel;
    interrupted_ = c.wait_for_cancel;
    std::vector<std::string> args = {"flash", "--image",  "/i.img", "--target",
                                     "sdb",   "--target", "sdc"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // One failed card makes the whole run a failure even though the other was written.
    EXPECT_EQ(run(args, "y\n"), c.exit_code);
    EXPECT_EQ(out_.str(), c.out);
    ASSERT_TRUE(multi_received_);
    EXPECT_EQ(multi_received_->targets.size(), 2u);
    EXPECT_EQ(multi_received_->targets[0].device, "sdb");
    EXPECT_EQ(multi_received_->targets[1].device, "sdc");
    EXPECT_NE(err_.str().find("All data on these 2 cards will be erased:\n"
                              "  sdb: Card Reader, 32.0 GB\n"
                              "  sdc: USB Reader, 16.0 GB\n"
                              "Continue? [y/N] "),
              std::string::npos);
    EXPECT_FALSE(received_) << "several cards never go through the page's one-card command";
  }
}

TEST_F(CliAppTest, DecliningTheSeveralCardPromptWritesNothing) {
  EXPECT_EQ(run({"flash", "--image", "/i.img", "--target", "sdb", "--target", "sdc"}, "n\n"),
            kCanceled);
  EXPECT_FALSE(multi_received_);
}

TEST(MultiCardDisplayTest, ShowsEachCardAndTheSlowestCardsRemainingTime) {
  std::ostringstream out;
  // The cards are named up front, so sdc already has a column, "waiting 0%", before its first
  // progress arrives.
  MultiCardDisplay display(out, false, {"sdb", "sdc"});
  const Clock::time_point start{};
  const std::uint64_t total = 100 * 1048576ull;
  display.show("sdb", {"flash", "Writing image to SD card", 0, total, 0}, start);
  display.show("sdc", {"flash", "Writing image to SD card", 0, total, 0}, start);
  display.show("sdb", {"flash", "Writing image to SD card", total / 2, total, 50},
               start + std::chrono::seconds(5));
  // sdb has 50 MB left at 10 MB/s, 5 s; sdc has written 25 MB in 5 s and has 75 MB left at 5 MB/s,
  // 15 s. The line shows the larger.
  display.show("sdc", {"flash", "Writing image to SD card", total / 4, total, 25},
               start + std::chrono::seconds(5));
  // A new phase starts without a rate for sdb, so the ETA is the 15 s last worked out for sdc.
  display.show("sdb", {"verify", "Verifying written image", 0, total, 0},
               start + std::chrono::seconds(6));
  EXPECT_EQ(out.str(),
            "sdb flash 0% | sdc waiting 0%\n"
            "sdb flash 0% | sdc flash 0%\n"
            "sdb flash 50% | sdc flash 0%  ETA 5s\n"
            "sdb flash 50% | sdc flash 25%  ETA 15s\n"
            "sdb verify 0% | sdc flash 25%  ETA 15s\n");
}

// Why networks are missing comes before what was listed, with the settings page that helps.
TEST_F(CliAppTest, WifiSaysWhyNetworksAreMissing) {
  struct Case {
    WifiScanResult scan;
    const char* printed;
  };
  // The "No Wi-Fi networks found." line appears only without a notice; with one and an empty list,
  // the notice is all that is printed.
  const Case cases[] = {
      {{{}, std::nullopt, std::nullopt}, "No Wi-Fi networks found.\n"},
      {{{},
        std::nullopt,
        WifiScanNotice{"Wi-Fi scanning is not available on this PC", std::nullopt}},
       "Wi-Fi scanning is not available on this PC\n"},
      {{{{"Cafe", -50, std::nullopt, std::nullopt}},
        std::nullopt,
        WifiScanNotice{"Allow location access.", "ms-settings:privacy-location"}},
       "Allow location access.\nSettings: ms-settings:privacy-location\nCafe (-50 dBm)\n"},
  };
  for (const Case& c : cases) {
    // The lambda refers to the current row, so it is replaced in each round before run() uses it.
    bodies_.list_wifi_networks = [&c] { return Result<WifiScanResult>(c.scan); };
    out_.str("");
    EXPECT_EQ(run({"wifi"}, ""), kSuccess);
    EXPECT_EQ(out_.str(), c.printed);
  }
}

TEST_F(CliAppTest, InvokePrintsTheAnswerOrTheError) {
  // The arguments may be left out for a command that needs none. The answer is one compact line,
  // unlike the indented --json output, and "removable" is false because the fixture's list does
  // not set it.
  EXPECT_EQ(run({"invoke", "list_flash_targets"}, ""), kSuccess);
  EXPECT_EQ(
      out_.str(),
      R"([{"device":"sdb","displayName":"Card Reader","sizeBytes":32000000000,"storageKind":"sdCard",)"
      R"("identity":"diskseq:7:32000000000","removable":false},)"
      R"({"device":"sdc","displayName":"USB Reader","sizeBytes":16000000000,"storageKind":"sdCard",)"
      R"("identity":"diskseq:8:16000000000","removable":false}])"
      "\n");
  // The request has no fields, so decoding fails at imagePath and the message names both the
  // argument and the command.
  EXPECT_EQ(run({"invoke", "start_flash", R"({"request":{}})"}, ""), kFailure);
  EXPECT_EQ(err_.str(),
            "invalid args `request` for command `start_flash`: missing field `imagePath`\n");
}

// Offline, `cached` lists the download folder's images by their files instead of failing on the
// catalogue: complete ones, partial ones with bytes to resume from, and nothing of anyone else's.
TEST_F(CliAppTest, CachedListsTheDownloadFolderWhenTheCatalogueCannotBeReached) {
  bodies_.list_varnok_versions = [] {
    CatalogueServer unreachable;
    // A loopback port where no server is expected, so the fetch fails with a network error without
    // leaving the machine.
    unreachable.base_url = "http://127.0.0.1:1";
    return fetch_versions(unreachable, {});
  };
  cached_images_ = [this] {
    CacheEnvironment environment;
    environment.downloads_folder = [this] { return std::optional(folder_); };
    environment.downloads_folder_only = true;
    return list_cached_image_files(environment, inspect_image);
  };
  // The name the finished download would have. On disk there is only the .part file created next,
  // but the listing must show this name.
  const std::filesystem::path resumable = folder_ / "varnok-1.1.0-00000000000000aa.img.gz";
  std::ofstream(folder_ / "varnok-1.1.0-00000000000000aa.img.gz.part") << "partial";
  // Created empty: with no bytes to resume from, it must not be listed.
  std::ofstream(folder_ / "varnok-1.2.0-00000000000000bb.img.part");
  // These three must stay out of the list: an image with a foreign name, a text file with the
  // right prefix, and a folder named like an image.
  std::ofstream(folder_ / "holiday.img") << "someone else's image";
  std::ofstream(folder_ / "varnok-notes.txt") << "notes";
  std::filesystem::create_directory(folder_ / "varnok-folder.img");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"cached"}, image_.string() + "  downloaded\n" + resumable.string() + "  resumable\n"},
      {{"--json", "cached"},
       Json({{"folder", folder_.string()},
             {"downloadedImages", {image_.string()}},
             {"resumableImages", {resumable.string()}}})
               .dump(2) +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    out_.str("");
    err_.str("");
    // An unreachable catalogue is not a failure here: the list goes to out_ and the reason to
    // err_.
    EXPECT_EQ(run(c.args, ""), kSuccess) << err_.str();
    EXPECT_EQ(out_.str(), c.out);
    // Only the start is compared, as the network error's own wording can differ between systems.
    EXPECT_TRUE(err_.str().starts_with("The catalogue cannot be reached (Network error: "))
        << err_.str();
  }
}

}  // namespace
}  // namespace varnok::cli
