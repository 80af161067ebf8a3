/*
 * Tests the share of a whole flash that its progress events add up to, and the watching that
 * watch_long_jobs puts around command bodies. The watch tests set a fake body, wrap it, call it as
 * a command would, and then compare what the watcher noted in a shared Seen with what the caller's
 * event sink received. The body has to be set before the wrapping, since setting it later would
 * replace the wrapper.
 */
#include "core/app/job_watch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/app/whole_job_progress.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::RecordingEventSink;

// Kept outside the watch, because the watch is already destroyed when a test reads what it was
// told. The alive count is 1 while a job's watch exists and 0 again after it.
struct Seen {
  std::vector<LongJob> jobs;
  std::vector<double> fractions;
  std::vector<JobEnd> ends;
  int alive = 0;
};

// Holds Seen by reference, so each test declares its Seen before the bodies that keep the watcher
// alive.
class RecordingWatcher final : public JobWatcher {
 public:
  explicit RecordingWatcher(Seen& seen) : seen_(seen) {}
  std::unique_ptr<JobWatch> watch(LongJob job) noexcept override {
    seen_.jobs.push_back(job);
    return std::make_unique<Watch>(seen_);
  }

 private:
  struct Watch final : JobWatch {
    explicit Watch(Seen& into) : seen(into) { ++seen.alive; }
    ~Watch() override { --seen.alive; }
    void progressed(double fraction) noexcept override { seen.fractions.push_back(fraction); }
    void ended(const JobEnd& end) noexcept override { seen.ends.push_back(end); }
    Seen& seen;
  };
  Seen& seen_;
};

// Uses the percentage as the current count too, out of a total of 100, so that the two agree.
FlashProgressEvent event(std::string phase, std::uint32_t percent) {
  return FlashProgressEvent{std::move(phase), "", percent, 100, percent};
}

// The whole flash as its events arrive: every stage adds to the share, and the header's own
// count (92 % after the verify pass's 100 %) never pulls it back.
TEST(WholeFlashProgress, GrowsThroughEveryStageAndNeverFallsBack) {
  WholeFlashProgress whole;
  // Flash fills the share from 0.10 to 0.55, so 50 % of it is 0.10 + 0.45 * 0.5 = 0.325. Verify
  // fills 0.55 to 0.97, where 92 % alone would give about 0.936; the row expects 0.97 because the
  // share already stood there. Flush adds nothing in either place, and only "done" reaches 1.0.
  const std::vector<std::pair<FlashProgressEvent, double>> steps = {
      {event("prepare", 0), 0.0},     {event("prepare", 100), 0.10}, {event("prepare", 0), 0.10},
      {event("flash", 0), 0.10},      {event("flash", 50), 0.325},   {event("flash", 100), 0.55},
      {event("flush", 100), 0.55},    {event("verify", 0), 0.55},    {event("verify", 100), 0.97},
      {event("flush", 100), 0.97},    {event("verify", 92), 0.97},   {event("mount", 100), 0.98},
      {event("finalize", 100), 0.98}, {event("done", 100), 1.0},
  };
  for (const auto& [progress, expected] : steps) {
    SCOPED_TRACE(progress.phase + " " + std::to_string(progress.percent));
    EXPECT_NEAR(whole.on(progress), expected, 1e-9);
  }
}

// Runs one body with three results. A cancel is an outcome of its own with no failure text, while
// a failure hands the watcher its whole message, second line included.
TEST(JobWatch, FollowsEachJobFromStartToItsOutcomeAndPassesItsEventsOn) {
  struct Case {
    Result<StartFlashResult> result;
    JobOutcome outcome;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {StartFlashResult{std::nullopt, true}, JobOutcome::Succeeded, ""},
      {fail(AppError::flash_canceled()), JobOutcome::Canceled, ""},
      {fail(AppError::verification("block 3\nat offset 0")), JobOutcome::Failed,
       "Verification failed: block 3\nat offset 0"},
  };
  for (const Case& c : cases) {
    Seen seen;
    CommandBodies bodies;
    bodies.start_flash = [&](const StartFlashRequest&, EventSink& events, CardClaim) {
      // Checked inside the body, so the watch must exist before the work starts, not just by the
      // time it ends.
      EXPECT_EQ(seen.alive, 1);
      send_event(events, event("flash", 50));
      send_event(events, event("flash", 50));
      return c.result;
    };
    watch_long_jobs(bodies, std::make_shared<RecordingWatcher>(seen));
    RecordingEventSink events;
    bodies.start_flash(StartFlashRequest{}, events, nullptr);
    EXPECT_EQ(seen.jobs, std::vector<LongJob>{LongJob::Flash});
    EXPECT_EQ(seen.alive, 0);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, c.outcome);
    EXPECT_EQ(seen.ends[0].failure, c.failure);
    // A repeated share is not told twice; the page still gets every event.
    EXPECT_EQ(seen.fractions.size(), 1u);
    EXPECT_EQ(events.events().size(), 2u);
  }
  // The watcher is given both lines; cutting the text at the line break is left to first_line.
  EXPECT_EQ(first_line("Verification failed: block 3\nat offset 0"),
            "Verification failed: block 3");
}

// A run of several cards keeps the machine awake to its end and says how many cards failed; its
// cards' steps are not mixed into one share.
TEST(JobWatch, ARunOfSeveralCardsEndsAsFailedWhenAnyCardFailed) {
  struct Case {
    std::vector<FlashCardOutcome> cards;
    JobOutcome outcome;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{{"sdb", true, std::nullopt, std::nullopt}, {"sdc", true, std::nullopt, std::nullopt}},
       JobOutcome::Succeeded,
       ""},
      {{{"sdb", true, std::nullopt, std::nullopt},
        {"sdc", false, "Verification failed", std::nullopt}},
       JobOutcome::Failed,
       "1 of 2 SD cards failed"},
  };
  for (const Case& c : cases) {
    Seen seen;
    CommandBodies bodies;
    bodies.start_flash_cards = [&](const StartFlashCardsRequest&, EventSink& events,
                                   CardClaims claims) -> Result<StartFlashCardsResult> {
      // The call below passes a single claim with a null holder, enough to see that the wrapper
      // hands the list on.
      EXPECT_EQ(claims.size(), 1u) << "the claims reach the body";
      // As the job in this process sends a card's progress, and as the card writer's lines bring
      // it.
      events.flash_progress(event("flash", 50), EventCard{"device", "sdb"});
      // The same 50 % as ready-made JSON text, so both ways an event can reach the sink are
      // covered.
      events.emit(kFlashProgressEvent,
                  R"({"phase":"flash","message":"","current":5,"total":10,"percent":50,)"
                  R"("device":"sdb"})");
      // The Result is a success even when a card failed: the outcome has to be read from the
      // cards' own flags, here one false among two for "1 of 2 SD cards failed".
      return StartFlashCardsResult{c.cards};
    };
    watch_long_jobs(bodies, std::make_shared<RecordingWatcher>(seen));
    RecordingEventSink events;
    bodies.start_flash_cards(StartFlashCardsRequest{}, events, {{"sdb", nullptr}});
    EXPECT_EQ(seen.jobs, std::vector<LongJob>{LongJob::Flash});
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, c.outcome);
    EXPECT_EQ(seen.ends[0].failure, c.failure);
    // Both events stood at 50 %, a share that does reach the watcher in the test of a single
    // flash.
    EXPECT_TRUE(seen.fractions.empty());
    // An ASSERT, because the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(events.events().size(), 2u);
    EXPECT_EQ(events.events()[0].payload["device"], "sdb") << "the card named at the edge";
  }
}

// The exception has to reach the caller unchanged, and the watch must still be told of a failure
// and then destroyed; otherwise a lost job would look as if it were running on.
TEST(JobWatch, ABodyThatThrowsStillEndsItsWatch) {
  Seen seen;
  CommandBodies bodies;
  // The return type is written out because a lambda that only throws would deduce void, which
  // cannot stand in for a body returning a Result.
  bodies.download_varnok_version = [](const DownloadVersionRequest&,
                                      EventSink&) -> Result<DownloadVersionResult> {
    throw std::runtime_error("worker lost");
  };
  // Goes through all_of with a single watcher, so the checks below also require the combined
  // watcher to pass on the job, its end and its destruction.
  watch_long_jobs(bodies, all_of({std::make_shared<RecordingWatcher>(seen)}));
  RecordingEventSink events;
  EXPECT_THROW(bodies.download_varnok_version(DownloadVersionRequest{}, events),
               std::runtime_error);
  EXPECT_EQ(seen.jobs, std::vector<LongJob>{LongJob::Download});
  EXPECT_EQ(seen.alive, 0);
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.ends[0].outcome, JobOutcome::Failed);
}

}  // namespace
}  // namespace varnok
