/*
 * Checks how the dispatcher turns a command name and JSON text into an answer, covering argument
 * decoding, cancel flags, card claims, error texts, threads and relaunching. A test fills a
 * CommandBodies with lambdas, builds a dispatcher from it with make and sends commands through
 * call, which blocks until the answer is there. The lambdas and the test look at the same shared
 * state, so either can read the cancel flags. Where a command must still be running, the test uses
 * dispatch directly, waits for a promise the body sets, acts, and then releases the body; in
 * another order it would hang or miss the running job.
 */
#include "core/app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/recording_event_sink.h"

namespace varnok {
namespace {

// Leaves out `targetIdentity`, which a flash may do: the card is then told apart by its device
// name alone.
constexpr std::string_view kValidFlashArgs =
    R"({"request":{"imagePath":"/i.img","targetDevice":"sdb","ssid":"","password":""}})";
// Names sdb with an identity and sdc without one, so one request covers both forms of a target.
constexpr std::string_view kValidCardsArgs =
    R"({"request":{"imagePath":"/i.img","targets":[{"device":"sdb","identity":"seq:1"},)"
    R"({"device":"sdc"}],"ssid":"","password":""}})";
constexpr std::string_view kValidDownloadArgs =
    R"({"request":{"versionName":"1.0","url":"https://h/i.img"}})";

// The dispatcher is a local of each test, so it is destroyed before the state, sink and pool it
// was built on. GoogleTest makes a new fixture for every test, so no flag or exit code carries
// over from one test to the next.
class DispatcherTest : public ::testing::Test {
 protected:
  // Takes the bodies by value, so a test can pass its own variable and keep it. The lambdas inside
  // still refer to the test's locals, which therefore have to be declared before the dispatcher
  // and outlive it.
  CommandDispatcher make(CommandBodies bodies, std::vector<std::string> arguments = {}) {
    // The exit handler records the code in place of ending the process, which would take the test
    // run with it.
    return CommandDispatcher({std::move(bodies), shared_, events_, workers_, std::move(arguments),
                              [this](int code) { exit_codes_.push_back(code); }});
  }

  // Works whether the reply comes on this thread or on a worker, because the future holds the
  // value until it is read. A command that gives no reply would block here for good, and a second
  // reply would throw, since a promise takes one value.
  static CommandAnswer call(CommandDispatcher& dispatcher, std::string_view command,
                            std::string_view args = "") {
    std::promise<CommandAnswer> answer;
    dispatcher.dispatch(command, args,
                        [&answer](CommandAnswer reply) { answer.set_value(std::move(reply)); });
    return answer.get_future().get();
  }

  // Starts a flash whose body signals `started` and then waits for `release`, loses its page
  // while the body runs, and answers what the next page takes once the flash has ended.
  static CommandAnswer outcome_for_next_page(CommandDispatcher& dispatcher,
                                             std::string_view command, std::string_view args,
                                             std::promise<void>& started,
                                             std::promise<void>& release) {
    // Receives the reply meant for the lost page. It is not compared with anything; its arrival
    // marks the end of the job.
    std::promise<CommandAnswer> lost_answer;
    dispatcher.dispatch(command, args, [&](CommandAnswer a) { lost_answer.set_value(a); });
    // The page has to be lost while the body runs. Without this wait page_lost could come before
    // the job had started, and there would be no outcome to keep.
    started.get_future().wait();
    dispatcher.page_lost();
    EXPECT_EQ(call(dispatcher, "take_flash_outcome")->dump(), "null") << "kept before it ended";
    release.set_value();
    // The reply still arrives although its page is gone, and it is the point from which the
    // outcome can be taken.
    lost_answer.get_future().wait();
    // By the time the reply has been given the card must be free, so a caller that reacts to the
    // answer does not find the dispatcher still flashing.
    EXPECT_FALSE(dispatcher.is_flashing());
    return call(dispatcher, "take_flash_outcome");
  }

  // Holds both cancel flags. Tests raise and read them directly, which shows what a command did to
  // them without a running job to stop.
  SharedState shared_;
  testing::RecordingEventSink events_;
  WorkerPool workers_;
  // One entry for each call of the exit handler, so an empty list means the process would have
  // gone on.
  std::vector<int> exit_codes_;
};

TEST_F(DispatcherTest, StartFlashClearsTheFlashFlagOnlyAfterItsArgumentDecoded) {
  // Has three states: empty while the body has not run, otherwise the value the cancel flag had
  // when it did.
  std::optional<bool> flag_seen_by_body;
  CommandBodies bodies;
  bodies.start_flash = [&](const StartFlashRequest& request, EventSink&,
                           CardClaim) -> Result<StartFlashResult> {
    flag_seen_by_body = shared_.flash_cancel.is_requested();
    EXPECT_EQ(request.target_device, "sdb");
    return StartFlashResult{std::nullopt, true};
  };
  CommandDispatcher dispatcher = make(bodies);

  // Stands for a cancel left over from before. If start_flash did not clear it, the new flash
  // would find itself canceled at its start.
  shared_.flash_cancel.request();
  const CommandAnswer rejected =
      call(dispatcher, "start_flash", R"({"request":{"imagePath":"x"}})");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "invalid args `request` for command `start_flash`: missing field `targetDevice`");
  // A request that cannot be decoded starts nothing, so it must leave the flag as it was; a job
  // already running may still have to see it.
  EXPECT_TRUE(shared_.flash_cancel.is_requested());
  // Tests whether the optional is empty, not the bool inside it: the body was not reached.
  EXPECT_FALSE(flag_seen_by_body);

  const CommandAnswer answered = call(dispatcher, "start_flash", kValidFlashArgs);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->dump(), R"({"wifiFilePath":null,"hotspotMode":true})");
  // Holds only when the body ran and saw false. An empty optional does not compare equal to false,
  // so a body that was skipped would fail here.
  EXPECT_EQ(flag_seen_by_body, false);
}

// Two jobs writing one card would leave neither image on it; other cards flash side by side, and
// the card is free again as soon as its job has answered, also when the job failed.
TEST_F(DispatcherTest, StartFlashRefusesACardThatARunningJobWrites) {
  std::promise<void> release_first;
  std::shared_future<void> first_may_end = release_first.get_future().share();
  std::promise<void> first_started;
  CommandBodies bodies;
  bodies.start_flash = [&](const StartFlashRequest& request, EventSink&,
                           CardClaim) -> Result<StartFlashResult> {
    // The image path picks the behavior: "/slow.img" blocks until released, "/broken.img" throws,
    // and other paths succeed at once.
    if (request.image_path == "/slow.img") {
      first_started.set_value();
      first_may_end.wait();
    }
    if (request.image_path == "/broken.img")
      throw std::runtime_error("worker gone");
    return StartFlashResult{std::nullopt, true};
  };
  CommandDispatcher dispatcher = make(bodies);
  // Pastes the names into the JSON without escaping them, so they must not contain quotes or
  // backslashes.
  const auto flash = [](std::string_view image, std::string_view device) {
    return R"({"request":{"imagePath":")" + std::string(image) + R"(","targetDevice":")" +
           std::string(device) + R"(","ssid":"","password":""}})";
  };

  std::promise<CommandAnswer> first_answer;
  // Uses dispatch because call would wait for an answer that comes only after release_first is set
  // further down.
  dispatcher.dispatch("start_flash", flash("/slow.img", "sdb"),
                      [&](CommandAnswer reply) { first_answer.set_value(std::move(reply)); });
  first_started.get_future().wait();
  // Raised only now that the body runs. start_flash clears the flag before its body, so an earlier
  // request would be wiped out and the check after the refusal would prove nothing.
  shared_.flash_cancel.request();

  const CommandAnswer second = call(dispatcher, "start_flash", flash("/i.img", "sdb"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The SD card sdb is already being flashed.");
  EXPECT_TRUE(shared_.flash_cancel.is_requested()) << "the refusal cleared the running job's flag";

  // The first job is still blocked at this point, so this answer also needs the pool to run two
  // jobs side by side.
  EXPECT_TRUE(call(dispatcher, "start_flash", flash("/i.img", "sdc")));

  release_first.set_value();
  // Waiting for the first answer before asking again matters: until then the claim on sdb may
  // still be held and the next flash refused.
  EXPECT_TRUE(first_answer.get_future().get());
  EXPECT_TRUE(call(dispatcher, "start_flash", flash("/i.img", "sdb")));

  // The exception becomes a failed answer, and the claim has to be released on that path as well,
  // which the next flash of sdb shows.
  EXPECT_FALSE(call(dispatcher, "start_flash", flash("/broken.img", "sdb")));
  EXPECT_TRUE(call(dispatcher, "start_flash", flash("/i.img", "sdb")));
}

// A card is claimed by its medium, and stays claimed while whatever writes it keeps the claim,
// also after the job answered: a card thread the job had to leave behind may still write.
TEST_F(DispatcherTest, AClaimFollowsTheMediumAndLastsWhileItsWriterKeepsIt) {
  // The body adds to the list on a worker thread while the test empties it on its own, so both
  // take this lock.
  std::mutex kept_mutex;
  std::vector<CardClaim> kept;
  CommandBodies bodies;
  bodies.start_flash = [&](const StartFlashRequest& request, EventSink&,
                           CardClaim claim) -> Result<StartFlashResult> {
    if (request.image_path == "/left-behind.img") {
      std::lock_guard lock(kept_mutex);
      // Moving the claim out of the parameter lets it outlive the body. A claim left in the
      // parameter goes away with the job, as it does for the other images.
      kept.push_back(std::move(claim));
    }
    return StartFlashResult{std::nullopt, true};
  };
  CommandDispatcher dispatcher = make(bodies);
  const auto flash = [](std::string_view image, std::string_view device,
                        std::string_view identity) {
    return R"({"request":{"imagePath":")" + std::string(image) + R"(","targetDevice":")" +
           std::string(device) + R"(","ssid":"","password":"","targetIdentity":")" +
           std::string(identity) + R"("}})";
  };

  // This flash answers with success, yet its claim on medium "diskseq:7:64" stays in the list.
  // From here on no job runs, and the refusals below come from the kept claim alone.
  ASSERT_TRUE(call(dispatcher, "start_flash", flash("/left-behind.img", "sdb", "diskseq:7:64")));
  const CommandAnswer again =
      call(dispatcher, "start_flash", flash("/i.img", "sdb", "diskseq:7:64"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The SD card sdb is already being flashed.");
  EXPECT_FALSE(call(dispatcher, "start_flash", flash("/i.img", "sdc", "diskseq:7:64")))
      << "the same medium under another name";
  // The device name is the one still claimed, but the identity differs (8 in place of 7). The
  // identity decides when there is one, so this flash goes ahead.
  EXPECT_TRUE(call(dispatcher, "start_flash", flash("/i.img", "sdb", "diskseq:8:64")))
      << "another card that took the name";
  // Follows the claims and not the running jobs: each job has answered, and one claim is left.
  EXPECT_TRUE(dispatcher.is_flashing());

  {
    std::lock_guard lock(kept_mutex);
    // Destroying the claim is what frees the card; no call to the dispatcher is needed.
    kept.clear();
  }
  EXPECT_FALSE(dispatcher.is_flashing());
  EXPECT_TRUE(call(dispatcher, "start_flash", flash("/i.img", "sdb", "diskseq:7:64")));
}

// Several cards in one run: the answer comes once every card has ended, a run beyond the limit is
// refused before anything starts, and a card that another job writes keeps both commands away.
TEST_F(DispatcherTest, StartFlashCardsAnswersEachCardAndClaimsThemAll) {
  std::promise<void> release_cards;
  std::shared_future<void> cards_may_end = release_cards.get_future().share();
  std::promise<void> cards_started;
  // Stays empty until the body runs, which makes it both the record of the decoded request and the
  // proof that refused runs did not get this far.
  std::optional<StartFlashCardsRequest> seen;
  CommandBodies bodies;
  bodies.start_flash_cards = [&](const StartFlashCardsRequest& request, EventSink&,
                                 CardClaims) -> Result<StartFlashCardsResult> {
    // The flag is raised before the run is sent, so this shows that start_flash_cards clears it
    // before its body, as start_flash does.
    EXPECT_FALSE(shared_.flash_cancel.is_requested());
    seen = request;
    // A promise can be set once, so a second run of this body would throw. The other
    // start_flash_cards requests here have to be refused before they reach it.
    cards_started.set_value();
    cards_may_end.wait();
    // The run as a whole succeeds although sdc failed; a card's failure travels in its own entry
    // and does not turn the answer into an error.
    return StartFlashCardsResult{{{"sdb", true, std::nullopt, "/media/sdb/wifi.txt"},
                                  {"sdc", false, "Verification failed: mismatch", std::nullopt}}};
  };
  bodies.start_flash = [](const StartFlashRequest&, EventSink&, CardClaim) {
    return Result<StartFlashResult>(StartFlashResult{std::nullopt, true});
  };
  CommandDispatcher dispatcher = make(bodies);

  // Builds targets sd0 to sd16, which makes 17 cards, one more than the limit of 16. The comma
  // goes before every card but the first, to keep the JSON valid.
  std::string seventeen = R"({"request":{"imagePath":"/i.img","targets":[)";
  for (int card = 0; card < 17; ++card)
    seventeen += std::string(card == 0 ? "" : ",") + R"({"device":"sd)" + std::to_string(card) +
                 R"(","identity":null})";
  seventeen += R"(],"ssid":"","password":""}})";
  shared_.flash_cancel.request();
  const CommandAnswer too_many = call(dispatcher, "start_flash_cards", seventeen);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "invalid args `request` for command `start_flash_cards`: at most 16 SD cards can be "
            "flashed in one run, 17 were given");
  // As with a request that cannot be decoded, a run that is refused for its size must not clear a
  // cancel meant for another job.
  EXPECT_TRUE(shared_.flash_cancel.is_requested());
  EXPECT_FALSE(seen);
  // A single name where the list of targets belongs is refused and not read as a list of one.
  EXPECT_FALSE(call(dispatcher, "start_flash_cards",
                    R"({"request":{"imagePath":"/i.img",)"
                    R"("targets":"sdb","ssid":"","password":""}})"));

  std::promise<CommandAnswer> answer;
  dispatcher.dispatch("start_flash_cards", kValidCardsArgs,
                      [&](CommandAnswer reply) { answer.set_value(std::move(reply)); });
  cards_started.get_future().wait();
  ASSERT_TRUE(seen);
  // The `identity` that the second target leaves out arrives as an empty optional, not as an empty
  // string.
  EXPECT_EQ(seen->targets, (std::vector<FlashCardTarget>{{"sdb", "seq:1"}, {"sdc", std::nullopt}}));
  // Both cards are claimed for the whole run, also the one without an identity, so a single flash
  // of either is refused by name.
  for (const char* device : {"sdb", "sdc"}) {
    const CommandAnswer refused = call(dispatcher, "start_flash",
                                       R"({"request":{"imagePath":"/i.img","targetDevice":")" +
                                           std::string(device) + R"(","ssid":"","password":""}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The SD card " + std::string(device) + " is already being flashed.");
  }
  // One claimed card is enough to refuse a run; here both are taken.
  EXPECT_FALSE(call(dispatcher, "start_flash_cards", kValidCardsArgs));

  release_cards.set_value();
  const CommandAnswer answered = answer.get_future().get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->dump(),
            R"({"cards":[{"device":"sdb","ok":true,"error":null,)"
            R"("wifiConfigPath":"/media/sdb/wifi.txt"},{"device":"sdc","ok":false,)"
            R"("error":"Verification failed: mismatch","wifiConfigPath":null}]})");
  EXPECT_TRUE(call(dispatcher, "start_flash", kValidFlashArgs)) << "the cards are free again";
}

// Raises both flags through the cancel commands, then starts a download and checks that it lowers
// its own flag and leaves the other. Mixing them up would let a new download undo the cancel of a
// running flash.
TEST_F(DispatcherTest, EachCommandTouchesOnlyItsOwnFlag) {
  CommandBodies bodies;
  bodies.download_varnok_version = [](const DownloadVersionRequest&, EventSink&) {
    return Result<DownloadVersionResult>(DownloadVersionResult{"/c/i.img", true});
  };
  bodies.list_flash_targets = [] { return Result<std::vector<FlashTarget>>({}); };
  CommandDispatcher dispatcher = make(bodies);

  // The cancel commands have no entry in `bodies`: the dispatcher handles them itself by raising
  // the flag, and answers null.
  EXPECT_EQ(call(dispatcher, "cancel_flash")->dump(), "null");
  EXPECT_EQ(call(dispatcher, "cancel_download")->dump(), "null");
  EXPECT_EQ(call(dispatcher, "list_flash_targets")->dump(), "[]");
  EXPECT_TRUE(shared_.flash_cancel.is_requested());
  EXPECT_TRUE(shared_.download_cancel.is_requested());

  ASSERT_TRUE(call(dispatcher, "download_varnok_version", kValidDownloadArgs));
  EXPECT_FALSE(shared_.download_cancel.is_requested());
  EXPECT_TRUE(shared_.flash_cancel.is_requested());
}

TEST_F(DispatcherTest, ArgumentsAreDecodedStrictly) {
  CommandBodies bodies;
  bodies.download_varnok_version = [](const DownloadVersionRequest&, EventSink&) {
    return Result<DownloadVersionResult>(DownloadVersionResult{"/c/i.img", false});
  };
  // Answers with the second request's name, so the result shows that the second element was
  // decoded. at() would throw on a shorter list and so fail the command.
  bodies.list_cached_varnok_versions = [](const std::vector<DownloadVersionRequest>& requests) {
    return Result<CachedVarnokVersions>(CachedVarnokVersions{{requests.at(1).version_name}, {}});
  };
  CommandDispatcher dispatcher = make(bodies);
  // In order: no text, an array in place of the object, a wrong key, an `auth` without its
  // password, the `request` key given twice, and an object where a list is expected.
  const std::pair<std::string_view, std::string_view> rejected[] = {
      {"download_varnok_version", ""},
      {"download_varnok_version", "[]"},
      {"download_varnok_version", R"({"req":{}})"},
      {"download_varnok_version",
       R"({"request":{"versionName":"1","url":"u","auth":{"username":"u"}}})"},
      {"download_varnok_version", R"({"request":{"versionName":"1","url":"u"},"request":{}})"},
      {"list_cached_varnok_versions", R"({"requests":{"versionName":"1","url":"u"}})"},
  };
  for (const auto& [command, args] : rejected) {
    const CommandAnswer answer = call(dispatcher, command, args);
    ASSERT_FALSE(answer) << args;
    // The closing backtick is left out so that the prefix fits both `request` and `requests`.
    EXPECT_TRUE(answer.error().starts_with("invalid args `request")) << answer.error();
  }
  // The second entry is an array whose values are taken by position as versionName, url and auth,
  // so "2" becomes the version name. Both forms may stand in one list.
  const CommandAnswer cached = call(
      dispatcher, "list_cached_varnok_versions",
      R"({"requests":[{"versionName":"1","url":"u"},["2","v",{"username":"a","password":"b"}]]})");
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->dump(), R"({"downloadedVersions":["2"],"resumableVersions":[]})");
}

TEST_F(DispatcherTest, WorkerFailureAnswersTheCommandsPrefix) {
  // Takes any arguments and throws each time. The `return {}` after each call is not reached; it
  // is there because the bodies have to return a result.
  const auto boom = [](auto&&...) -> std::nullptr_t { throw std::runtime_error("worker died"); };
  CommandBodies bodies;
  bodies.start_flash = [&](const StartFlashRequest&, EventSink&,
                           CardClaim) -> Result<StartFlashResult> {
    boom();
    return {};
  };
  bodies.download_varnok_version = [&](const DownloadVersionRequest&,
                                       EventSink&) -> Result<DownloadVersionResult> {
    boom();
    return {};
  };
  bodies.list_cached_varnok_versions = [&](const auto&) -> Result<CachedVarnokVersions> {
    boom();
    return {};
  };
  bodies.list_varnok_versions = [&]() -> Result<std::vector<RemoteVersion>> {
    boom();
    return {};
  };
  bodies.list_wifi_networks = [&]() -> Result<WifiScanResult> {
    boom();
    return {};
  };
  bodies.list_flash_targets = [&]() -> Result<std::vector<FlashTarget>> {
    boom();
    return {};
  };
  CommandDispatcher dispatcher = make(bodies);
  // Each command puts its own prefix before the exception's text, so a download that throws
  // answers "Download task failed: worker died". The user can tell from it which task broke.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"start_flash", kValidFlashArgs, "Flashing task failed: "},
      {"download_varnok_version", kValidDownloadArgs, "Download task failed: "},
      {"list_cached_varnok_versions", R"({"requests":[]})", "Cached versions task failed: "},
      {"list_varnok_versions", "", "Version scan task failed: "},
      {"list_wifi_networks", "", "Wi-Fi scan task failed: "},
      {"list_flash_targets", "", "Target scan task failed: "},
  };
  for (const auto& [command, args, prefix] : cases) {
    const CommandAnswer answer = call(dispatcher, command, args);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), std::string(prefix) + "worker died");
  }
}

TEST_F(DispatcherTest, FlashCommandsNameMissingElevation) {
  const std::string elevation(kElevationRequiredMessage);
  // Error 740 is the Windows code for missing elevation. It is recognized in an I/O error by its
  // code and in a failed command by the exact text "(os error 740)". Code 5, the text without
  // parentheses and an invalid input that merely quotes it keep their ordinary messages.
  const std::pair<AppError, std::string> cases[] = {
      {AppError::command_failed("powershell", "Access denied. (os error 740)"), elevation},
      {AppError::io(IoError::from_os(740, IoKind::Other, "elevation required")), elevation},
      {AppError::io(IoError::from_os(5, IoKind::Other, "Access is denied.")),
       "I/O error: Access is denied. (os error 5)"},
      {AppError::command_failed("diskpart", "os error 740 without parentheses"),
       "Failed to run `diskpart`: os error 740 without parentheses"},
      {AppError::invalid_input("(os error 740)"), "Invalid input: (os error 740)"},
  };
  for (const auto& [raised, message] : cases) {
    // Gives the lambdas an ordinary variable to capture; a structured binding can be captured only
    // since C++20.
    const AppError& error = raised;
    CommandBodies bodies;
    bodies.start_flash = [&](const StartFlashRequest&, EventSink&,
                             CardClaim) -> Result<StartFlashResult> { return fail(error); };
    bodies.start_flash_cards = [&](const StartFlashCardsRequest&, EventSink&,
                                   CardClaims) -> Result<StartFlashCardsResult> {
      return fail(error);
    };
    bodies.download_varnok_version = [&](const DownloadVersionRequest&,
                                         EventSink&) -> Result<DownloadVersionResult> {
      return fail(error);
    };
    CommandDispatcher dispatcher = make(bodies);
    EXPECT_EQ(call(dispatcher, "start_flash", kValidFlashArgs).error(), message);
    EXPECT_EQ(call(dispatcher, "start_flash_cards", kValidCardsArgs).error(), message);
    // A download keeps the plain message in every case, also for 740: the elevation hint belongs
    // to the flash commands.
    EXPECT_EQ(call(dispatcher, "download_varnok_version", kValidDownloadArgs).error(),
              error.message());
  }
}

TEST_F(DispatcherTest, LongCommandsRunOffTheDispatchingThread) {
  std::thread::id body_thread;
  CommandBodies bodies;
  bodies.list_wifi_networks = [&]() -> Result<WifiScanResult> {
    // Written on the worker and read by the test after call has returned. The promise inside call
    // orders the two, so no lock is needed.
    body_thread = std::this_thread::get_id();
    return WifiScanResult{};
  };
  CommandDispatcher dispatcher = make(bodies);
  // Has to succeed for the next check to mean anything: an id that was not set differs from this
  // thread's id too.
  ASSERT_TRUE(call(dispatcher, "list_wifi_networks"));
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

// Tells three cases apart: a known command without a body says it is not available, the default
// image path answers null, and an unknown name is reported as not found.
TEST_F(DispatcherTest, MissingBodiesAndUnknownNamesAreAnswered) {
  CommandDispatcher dispatcher = make({});
  EXPECT_EQ(call(dispatcher, "list_flash_targets").error(),
            "command `list_flash_targets` is not available in this build");
  EXPECT_EQ(call(dispatcher, "is_flash_elevated").error(),
            "command `is_flash_elevated` is not available in this build");
  EXPECT_EQ(call(dispatcher, "find_default_varnok_image_path")->dump(), "null");
  EXPECT_EQ(call(dispatcher, "format_disk").error(), "command format_disk not found");
}

TEST_F(DispatcherTest, ResetMatchesOnlyTheExactArgument) {
  // The argument may stand at any position but must match whole: a value after it, capitals or
  // missing dashes do not count. A loose match could throw away a user's preferences.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--reset"}, true},  {{"--verbose", "--reset"}, true},
      {{}, false},          {{"--reset=1"}, false},
      {{"--RESET"}, false}, {{"reset"}, false},
  };
  for (const auto& [arguments, expected] : cases) {
    CommandDispatcher dispatcher = make({}, arguments);
    EXPECT_EQ(call(dispatcher, "should_reset_preferences")->dump(), expected ? "true" : "false");
  }
}

TEST_F(DispatcherTest, RelaunchEndsTheProcessOnlyWhenTheCopyStarted) {
  // Captured by reference, so changing it between the calls lets one dispatcher go through both
  // outcomes.
  RelaunchOutcome outcome = RelaunchOutcome::AlreadyElevated;
  CommandBodies bodies;
  bodies.relaunch_as_admin = [&]() -> Result<RelaunchOutcome> { return outcome; };
  CommandDispatcher dispatcher = make(bodies);
  EXPECT_EQ(call(dispatcher, "relaunch_as_admin")->dump(), "null");
  EXPECT_TRUE(exit_codes_.empty());

  outcome = RelaunchOutcome::Started;
  bool replied = false;
  // After a started relaunch no reply is given, so call would wait forever here.
  dispatcher.dispatch("relaunch_as_admin", "", [&](CommandAnswer) { replied = true; });
  EXPECT_FALSE(replied);
  // Read right after dispatch without any waiting: with no runner set for admin commands, the body
  // and the exit handler must have finished before dispatch returned.
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
}

// A window's host takes the two commands that wait for PowerShell off its drawing thread.
TEST_F(DispatcherTest, AdminCommandsRunOnTheHostsRunnerWhenItGivesOne) {
  std::vector<std::thread::id> body_threads;
  CommandBodies bodies;
  bodies.is_flash_elevated = [&]() -> Result<bool> {
    body_threads.push_back(std::this_thread::get_id());
    return false;
  };
  bodies.relaunch_as_admin = [&]() -> Result<RelaunchOutcome> {
    body_threads.push_back(std::this_thread::get_id());
    return RelaunchOutcome::Started;
  };
  CommandDispatcher dispatcher = make(bodies);
  WorkerPool admin_workers;
  dispatcher.run_admin_commands_on(admin_workers);

  EXPECT_EQ(call(dispatcher, "is_flash_elevated")->dump(), "false");
  std::promise<void> exited;
  // Built by hand and not through make, because its exit handler runs on another thread and has to
  // tell the test when it is done.
  CommandDispatcher relaunching({bodies, shared_, events_, workers_, {}, [&](int code) {
                                   exit_codes_.push_back(code);
                                   // Set after the code is stored, so that the test finds the
                                   // entry once its wait ends.
                                   exited.set_value();
                                 }});
  relaunching.run_admin_commands_on(admin_workers);
  relaunching.dispatch("relaunch_as_admin", "", [](CommandAnswer) {});
  exited.get_future().wait();
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  // Makes sure both bodies ran; with an empty list the loop below would pass without checking a
  // thread.
  ASSERT_EQ(body_threads.size(), 2u);
  for (const std::thread::id thread : body_threads)
    EXPECT_NE(thread, std::this_thread::get_id());
}

// Two Start clicks within the prompt's start-up must not give two prompts, which could start two
// elevated copies writing the same card: the second request waits for the first one's answer.
TEST_F(DispatcherTest, TwoRelaunchRequestsAtOnceStartOneRelaunch) {
  struct Case {
    const char* name;
    Result<RelaunchOutcome> outcome;
    std::string expected_answer;
  };
  // Both outcomes leave the process running and are therefore answered. A started relaunch gives
  // no reply, and the waits below would not end.
  const Case cases[] = {
      {"declined", fail(AppError::command_failed("powershell (request admin relaunch)", "no")),
       "Failed to run `powershell (request admin relaunch)`: no"},
      {"nothing to do", RelaunchOutcome::AlreadyElevated, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<void> may_answer;
    std::shared_future<void> answer_allowed = may_answer.get_future().share();
    std::atomic<int> relaunches = 0;
    CommandBodies bodies;
    bodies.relaunch_as_admin = [&]() -> Result<RelaunchOutcome> {
      // Only the first run signals, because the promise can be set once and the body runs again
      // for the request at the end of the loop.
      if (relaunches++ == 0)
        entered.set_value();
      // The later run passes straight through, as a shared future that is ready stays ready.
      answer_allowed.wait();
      return c.outcome;
    };
    CommandDispatcher dispatcher = make(bodies);
    WorkerPool admin_workers;
    // Needed for the test to go on: on the dispatching thread the body would wait for may_answer,
    // which this same thread sets further down.
    dispatcher.run_admin_commands_on(admin_workers);

    std::promise<CommandAnswer> first;
    std::promise<CommandAnswer> second;
    dispatcher.dispatch("relaunch_as_admin", "", [&](CommandAnswer a) { first.set_value(a); });
    entered.get_future().wait();
    // Sent while the first request is held inside its body, so the two overlap for certain and not
    // by luck of timing.
    dispatcher.dispatch("relaunch_as_admin", "", [&](CommandAnswer a) { second.set_value(a); });
    may_answer.set_value();
    for (CommandAnswer answer : {first.get_future().get(), second.get_future().get()})
      EXPECT_EQ(answer ? answer->dump() : answer.error(), c.expected_answer);
    // Two answers from one run: the second request got the first one's outcome without running the
    // body itself.
    EXPECT_EQ(relaunches, 1);

    // Once answered, the next Start may ask again.
    EXPECT_EQ(call(dispatcher, "relaunch_as_admin").has_value(), c.outcome.has_value());
    // The request after both answers ran the body anew, so an outcome is shared only among
    // requests that overlap and is not remembered.
    EXPECT_EQ(relaunches, 2);
  }
  EXPECT_TRUE(exit_codes_.empty());
}

// A flash whose page was lost (the web view's process ended) still answers the page that takes
// its place, once; a flash whose page saw its answer is not shown again.
TEST_F(DispatcherTest, TheOutcomeOfAFlashWhosePageWasLostIsKeptForTheNextPage) {
  std::promise<void> release;
  std::shared_future<void> may_end = release.get_future().share();
  std::promise<void> started;
  CommandBodies bodies;
  bodies.start_flash = [&](const StartFlashRequest& request, EventSink&,
                           CardClaim) -> Result<StartFlashResult> {
    if (request.image_path == "/slow.img") {
      started.set_value();
      may_end.wait();
      return fail(AppError::io(IoError::from_os(740, IoKind::Other, "elevation required")));
    }
    return StartFlashResult{std::nullopt, true};
  };
  CommandDispatcher dispatcher = make(bodies);

  // This flash has answered before its page is lost, so there is nothing left to pass on.
  EXPECT_TRUE(call(dispatcher, "start_flash", kValidFlashArgs));
  dispatcher.page_lost();
  EXPECT_EQ(call(dispatcher, "take_flash_outcome")->dump(), "null")
      << "a flash that had answered its page was kept";

  const CommandAnswer kept = outcome_for_next_page(
      dispatcher, "start_flash",
      R"({"request":{"imagePath":"/slow.img","targetDevice":"sdc","ssid":"","password":"",)"
      R"("targetIdentity":"diskseq:7:100"}})",
      started, release);
  // Taking the outcome succeeds although the flash failed; the failure is in the `error` field and
  // `result` is null.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), Json({{"targetDevice", "sdc"},
                                {"targetIdentity", "diskseq:7:100"},
                                {"result", nullptr},
                                {"error", std::string(kElevationRequiredMessage)}})
                              .dump());
  EXPECT_EQ(call(dispatcher, "take_flash_outcome")->dump(), "null") << "shown twice";

  // The page is lost while nothing runs. That must not mark the next flash, whose own page is
  // there to receive the answer.
  dispatcher.page_lost();
  EXPECT_TRUE(call(dispatcher, "start_flash", kValidFlashArgs));
  EXPECT_EQ(call(dispatcher, "take_flash_outcome")->dump(), "null")
      << "a flash started by the new page was kept";
}

// A run of several cards whose page was lost answers the page that takes its place too, once:
// every card's outcome, or the failure that kept every card from starting.
TEST_F(DispatcherTest, TheOutcomeOfARunOfSeveralCardsWhosePageWasLostIsKept) {
  // Exactly one of `result` and `error` is set in each case and the other is null, as in the JSON
  // the next page gets.
  struct Case {
    const char* name;
    Result<StartFlashCardsResult> answer;
    Json result;
    Json error;
  };
  const Case cases[] = {
      {"one card failed",
       StartFlashCardsResult{{{"sdb", true, std::nullopt, "/media/sdb/wifi.txt"},
                              {"sdc", false, "Verification failed: mismatch", std::nullopt}}},
       Json::parse(R"({"cards":[{"device":"sdb","ok":true,"error":null,)"
                   R"("wifiConfigPath":"/media/sdb/wifi.txt"},{"device":"sdc","ok":false,)"
                   R"("error":"Verification failed: mismatch","wifiConfigPath":null}]})"),
       nullptr},
      {"no card could start",
       fail(AppError::io(IoError::from_os(740, IoKind::Other, "elevation required"))), nullptr,
       std::string(kElevationRequiredMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The promises are made anew for each case, since they can be set only once.
    std::promise<void> release;
    std::shared_future<void> may_end = release.get_future().share();
    std::promise<void> started;
    CommandBodies bodies;
    bodies.start_flash_cards = [&](const StartFlashCardsRequest&, EventSink&,
                                   CardClaims claims) -> Result<StartFlashCardsResult> {
      started.set_value();
      may_end.wait();
      // The cards are let go of before the job's answer is in place.
      claims.clear();
      return c.answer;
    };
    CommandDispatcher dispatcher = make(bodies);

    const CommandAnswer kept =
        outcome_for_next_page(dispatcher, "start_flash_cards", kValidCardsArgs, started, release);
    ASSERT_TRUE(kept);
    // A run lists its `targets`, where a single flash gives `targetDevice` and `targetIdentity`.
    // The identity sdc was sent without comes back as null.
    EXPECT_EQ(kept->dump(), Json({{"targets", Json::parse(R"([{"device":"sdb","identity":"seq:1"},)"
                                                          R"({"device":"sdc","identity":null}])")},
                                  {"result", c.result},
                                  {"error", c.error}})
                                .dump());
    EXPECT_EQ(call(dispatcher, "take_flash_outcome")->dump(), "null") << "shown twice";
  }
}

TEST_F(DispatcherTest, KnowsWhileADownloadRuns) {
  std::promise<void> release;
  std::shared_future<void> may_end = release.get_future().share();
  std::promise<void> started;
  CommandBodies bodies;
  bodies.download_varnok_version = [&](const DownloadVersionRequest&,
                                       EventSink&) -> Result<DownloadVersionResult> {
    started.set_value();
    may_end.wait();
    // Ends the download with an error, which shows that a canceled download also stops counting as
    // running.
    return fail(AppError::download_canceled());
  };
  CommandDispatcher dispatcher = make(bodies);
  EXPECT_FALSE(dispatcher.is_downloading());
  std::promise<CommandAnswer> answered;
  dispatcher.dispatch("download_varnok_version", kValidDownloadArgs,
                      [&](CommandAnswer a) { answered.set_value(a); });
  // Until the body has signaled, the download may still be waiting for a worker, so the check that
  // follows waits for it.
  started.get_future().wait();
  EXPECT_TRUE(dispatcher.is_downloading());
  release.set_value();
  answered.get_future().wait();
  // The state has to be back to idle once the answer has been received, not some time later.
  EXPECT_FALSE(dispatcher.is_downloading());
}

}  // namespace
}  // namespace varnok
