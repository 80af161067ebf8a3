#include "core/app/job_watch.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/app/whole_job_progress.h"

namespace varnok {
namespace {

class AllWatches final : public JobWatch {
 public:
  explicit AllWatches(std::vector<std::unique_ptr<JobWatch>> watches)
      : watches_(std::move(watches)) {}
  void progressed(double fraction) noexcept override {
    for (auto& watch : watches_)
      watch->progressed(fraction);
  }
  void ended(const JobEnd& end) noexcept override {
    for (auto& watch : watches_)
      watch->ended(end);
  }

 private:
  std::vector<std::unique_ptr<JobWatch>> watches_;
};

class AllWatchers final : public JobWatcher {
 public:
  explicit AllWatchers(std::vector<std::shared_ptr<JobWatcher>> watchers)
      : watchers_(std::move(watchers)) {}
  // A watcher may answer null for a job and is then left out, so AllWatches never holds a null.
  // With no watches left it is still a valid object whose calls do nothing.
  std::unique_ptr<JobWatch> watch(LongJob job) noexcept override {
    std::vector<std::unique_ptr<JobWatch>> watches;
    for (auto& watcher : watchers_) {
      if (auto watch = watcher->watch(job))
        watches.push_back(std::move(watch));
    }
    return std::make_unique<AllWatches>(std::move(watches));
  }

 private:
  std::vector<std::shared_ptr<JobWatcher>> watchers_;
};

// Passes the job's events on unchanged and tells the watch how far the whole job is.
class WatchedEvents final : public EventSink {
 public:
  WatchedEvents(EventSink& inner, JobWatch& watch) : inner_(inner), watch_(watch) {}

  void flash_progress(const FlashProgressEvent& event,
                      std::optional<EventCard> card) noexcept override {
    inner_.flash_progress(event, card);
    // The cards of a run of several each have their own steps; one share for all of them would
    // jump between cards, so such a run keeps the machine awake and tells its end, nothing more.
    if (!card)
      tell(whole_.on(event));
  }
  void download_progress(const DownloadProgressEvent& event) noexcept override {
    inner_.download_progress(event);
    tell(std::max(last_, event.percent / 100.0));
  }
  // Events that arrive as JSON come from the card writer's process.
  void emit(std::string_view event, std::string payload_json) noexcept override {
    const std::optional<double> fraction = fraction_of(event, payload_json);
    inner_.emit(event, std::move(payload_json));
    if (fraction)
      tell(*fraction);
  }

 private:
  void tell(double fraction) noexcept {
    if (fraction == last_)
      return;
    last_ = fraction;
    watch_.progressed(fraction);
  }

  std::optional<double> fraction_of(std::string_view event, const std::string& payload) noexcept {
    // Parses with exceptions off; malformed text gives a discarded value, which is not an object
    // and so yields no fraction.
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object() || !json.value("percent", nlohmann::json()).is_number())
      return std::nullopt;
    const int percent = json["percent"].get<int>();
    // 37 percent becomes 0.37; the max keeps the share from falling when a later event carries a
    // lower percent.
    if (event == kDownloadProgressEvent)
      return std::max(last_, percent / 100.0);
    if (event != kFlashProgressEvent || !json.value("phase", nlohmann::json()).is_string())
      return std::nullopt;
    // The cards of a run of several each have their own steps; one share for all of them would
    // jump between cards, so such a run keeps the machine awake and tells its end, nothing more.
    if (json.contains("device"))
      return std::nullopt;
    FlashProgressEvent progress;
    progress.phase = json["phase"].get<std::string>();
    // Clamped while still signed, since -1 cast to unsigned would become 4294967295.
    progress.percent = static_cast<std::uint32_t>(std::clamp(percent, 0, 100));
    return whole_.on(progress);
  }

  EventSink& inner_;
  JobWatch& watch_;
  WholeFlashProgress whole_;
  double last_ = 0;
};

// Overload resolution prefers this to the template below. A run can return a result and still hold
// failed cards: with 2 of 5 not ok, the job ends as Failed with "2 of 5 SD cards failed".
JobEnd end_of_success(const StartFlashCardsResult& run) {
  const auto failed = std::count_if(run.cards.begin(), run.cards.end(),
                                    [](const FlashCardOutcome& card) { return !card.ok; });
  if (failed == 0)
    return {JobOutcome::Succeeded, ""};
  return {JobOutcome::Failed,
          std::to_string(failed) + " of " + std::to_string(run.cards.size()) + " SD cards failed"};
}

template <typename T>
JobEnd end_of_success(const T& /*result*/) {
  return {JobOutcome::Succeeded, ""};
}

template <typename T>
JobEnd end_of(const Result<T>& result) {
  if (result)
    return end_of_success(*result);
  // Cancellation arrives as an error, so it is sorted out here before the rest count as failures.
  const ErrorKind kind = result.error().kind();
  if (kind == ErrorKind::FlashCanceled || kind == ErrorKind::DownloadCanceled)
    return {JobOutcome::Canceled, ""};
  return {JobOutcome::Failed, result.error().message()};
}

// The body with the job watched from its first step to its answer; a body that throws still
// ends its watch, so the machine is not kept awake by a job that is gone.
template <typename Body>
Body watched(Body body, LongJob job, std::shared_ptr<JobWatcher> watcher) {
  // An empty body stays empty; wrapped, it would pass a check for being set.
  if (!body)
    return body;
  return [body, job, watcher](const auto& request, EventSink& events, auto... handed) {
    std::unique_ptr<JobWatch> watch = watcher->watch(job);
    WatchedEvents watched_events(events, *watch);
    try {
      auto result = body(request, watched_events, std::move(handed)...);
      watch->ended(end_of(result));
      return result;
    } catch (...) {
      watch->ended({JobOutcome::Failed, "the job stopped unexpectedly"});
      throw;
    }
  };
}

}  // namespace

std::shared_ptr<JobWatcher> all_of(std::vector<std::shared_ptr<JobWatcher>> watchers) {
  return std::make_shared<AllWatchers>(std::move(watchers));
}

// Has to run after the bodies are filled in: an empty one is left unwrapped, and one assigned
// later replaces its wrapper.
void watch_long_jobs(CommandBodies& bodies, std::shared_ptr<JobWatcher> watcher) {
  bodies.start_flash = watched(std::move(bodies.start_flash), LongJob::Flash, watcher);
  bodies.start_flash_cards = watched(std::move(bodies.start_flash_cards), LongJob::Flash, watcher);
  bodies.download_varnok_version =
      watched(std::move(bodies.download_varnok_version), LongJob::Download, watcher);
}

// Without a newline find returns npos, and substr then keeps the whole message.
std::string first_line(const std::string& message) {
  return message.substr(0, message.find('\n'));
}

}  // namespace varnok
