#include "core/flashing/multi_flash_job.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/app/flash_progress.h"
#include "core/app/json_codec.h"
#include "core/app/thread_annotations.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/transfer_watch.h"
#include "core/flashing/wifi_config.h"
#include "core/flashing/write_and_verify.h"
#include "core/storage/reserved_card.h"

namespace varnok {
namespace {

// Names the card each progress event of one card of a run of several belongs to.
class CardEventSink final : public EventSink {
 public:
  CardEventSink(EventSink& inner, std::string field, std::string device)
      : inner_(inner), field_(std::move(field)), device_(std::move(device)) {}

  void emit(std::string_view event, std::string payload_json) noexcept override {
    inner_.emit(event, std::move(payload_json));
  }
  void flash_progress(const FlashProgressEvent& event,
                      std::optional<EventCard> /*none yet*/) noexcept override {
    inner_.flash_progress(event, EventCard{field_, device_});
  }

 private:
  EventSink& inner_;
  const std::string field_;
  const std::string device_;
};

Status check_targets(const std::vector<std::string>& devices) {
  if (devices.empty())
    return fail(AppError::invalid_input("target device is required"));
  if (devices.size() > kMaxCardsPerRun) {
    return fail(AppError::invalid_input("at most " + std::to_string(kMaxCardsPerRun) +
                                        " SD cards can be flashed in one run"));
  }
  for (auto device = devices.begin(); device != devices.end(); ++device) {
    if (auto status = check_target_device(*device); !status)
      return status;
    if (std::find(devices.begin(), device, *device) != device)
      return fail(AppError::invalid_input("the SD card " + *device + " is named twice"));
  }
  return {};
}

// One card at a time: the turn of the card holding it, until it lets go of it.
class Turns {
 public:
  // Waits for the turn; false when `stopped` says so first.
  bool take(const StopRequest& stopped) {
    MutexLock lock(mutex_);
    while (taken_) {
      if (stopped())
        return false;
      free_.wait_for(lock, kStopPollInterval);
    }
    taken_ = true;
    return true;
  }
  void give_back() {
    {
      const MutexLock lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  Mutex mutex_;
  ConditionVariable free_;
  bool taken_ GUARDED_BY(mutex_) = false;
};

// What every card's thread of one job uses, its own: a card thread the run had to leave behind
// still has it when the system returns to it. The backend and the file opener are the
// process's, which outlive every card thread.
struct CardSteps {
  StorageBackend& storage;
  DeviceOpener& files;
  std::shared_ptr<IdentityCheckedOpener> devices;
  CardSettings settings;
  std::uint64_t size;
  // Mounting and unmounting go through the system's disk tools, which are not made to be driven
  // for several disks at once: the cards take turns.
  std::shared_ptr<Turns> disk_tools = std::make_shared<Turns>();
};

// One card of the job, shared by the job and the card's thread.
struct JobCard {
  std::string device;
  CheckedTarget target;
  // Refused before the run started; the card is untouched.
  std::optional<AppError> refused;
  // The card was cleaned: whatever it held before the run is gone, even if it failed.
  std::atomic<bool> erased{false};
  // Whether the job's caller has heard of the card's end.
  std::atomic<bool> told{false};
  // Written by the card's thread before its end is told.
  std::optional<StartFlashResult> result;
  // The card's reservation, kept among the card thread's holds; only that thread uses it.
  ReservedCard* reserved = nullptr;
};

// The card's lock across processes, its cleaning (under the card's watch: the system's wipe and
// partition rescan can hang like any transfer) and its capacity probe, on the card's thread.
Result<HeaderGate> prepare_card(CardSteps& steps, JobCard& card, CardThread& thread) {
  emit_flash_progress(thread.events, "prepare", "Unmounting target disk", 0, steps.size);
  tell_if_identity_is_weak(thread.events, card.target, steps.size);
  if (thread.stopped())
    return fail(AppError::flash_canceled());
  if (auto status = check_still_listed(steps.storage, card.target); !status)
    return fail(status.error());
  // Held until the card's thread lets go of the card: a second flash of it, from any process,
  // is refused before it changes anything.
  Result<std::unique_ptr<ReservedCard>> reserved =
      ReservedCard::reserve(steps.storage, card.device, card.target.identity);
  if (!reserved)
    return fail(reserved.error());
  card.reserved = reserved->get();
  thread.card.keep(std::shared_ptr<const ReservedCard>(std::move(*reserved)));
  if (thread.stopped())
    return fail(AppError::flash_canceled());
  card.erased = true;
  const CleanStatus cleaned = [&] {
    const TransferWatch::Transfer cleaning(*thread.card.watch(), 0);
    return card.reserved->clean();
  }();
  if (!cleaned)
    card.erased = cleaned.error().card_written;
  WatchingDeviceOpener watched(*steps.devices, thread.card.watch());
  const ProbeServices probing{
      watched,
      [&](const char* phase, const char* message, std::uint64_t done, std::uint64_t total) {
        emit_flash_progress(thread.events, phase, message, done, total);
      },
      thread.stopped};
  Result<CapacityProbe> probe =
      probe_cleaned_card(cleaned, {card.device, card.target.device_path, steps.size}, probing);
  if (!probe)
    return fail(probe.error());
  // The gate owns its copies: a card thread left behind in a stuck transfer may outlive the job.
  return HeaderGate([probe = std::move(*probe), stopped = thread.stopped](RawDisk& disk) {
    return probe.recheck(disk, stopped);
  });
}

// wifi.txt (or hotspot mode) and the safe unmount, on the card's thread once it is verified.
Status complete_card(CardSteps& steps, JobCard& card, CardThread& thread) {
  if (!steps.disk_tools->take(thread.stopped))
    return fail(AppError::flash_canceled());
  const struct GiveBack {
    Turns& turns;
    ~GiveBack() { turns.give_back(); }
  } turn{*steps.disk_tools};
  Result<StartFlashResult> result = configure_and_release_card(
      steps.settings, steps.size, {*card.reserved, steps.files, thread.events, thread.stopped});
  if (!result)
    return fail(result.error());
  card.result = std::move(*result);
  return {};
}

class FlashJob {
 public:
  FlashJob(const MultiFlashRequest& request, const FlashJobServices& services,
           const CardEnded& card_ended)
      : request_(request), services_(services), card_ended_(card_ended) {}

  Result<std::vector<CardOutcome>> run();

 private:
  Status check_all_targets(std::uint64_t validated_size);
  std::vector<CardOutcome> run_cards(const ValidatedImage& image);
  CardOutcome outcome(const JobCard& card, const Status& status) const;
  void tell_end(JobCard& card, const CardOutcome& outcome);
  EventSink& card_events(const std::string& device);

  const MultiFlashRequest& request_;
  const FlashJobServices& services_;
  const CardEnded& card_ended_;
  std::vector<std::shared_ptr<JobCard>> cards_;
  std::vector<std::unique_ptr<CardEventSink>> tagged_events_;
  std::shared_ptr<IdentityCheckedOpener> devices_ =
      std::make_shared<IdentityCheckedOpener>(services_.devices);
};

Result<std::vector<CardOutcome>> FlashJob::run() {
  const auto check_request = [this]() -> Status {
    if (auto status = check_image_path(request_.image_path); !status)
      return status;
    if (auto status = check_targets(request_.target_devices); !status)
      return status;
    const CardSettings& wifi = request_.settings;
    return check_wifi_settings(wifi.ssid, wifi.password, wifi.bssid);
  };
  const Result<ValidatedImage> image =
      check_request_and_image(check_request, request_.image_path, services_);
  if (!image)
    return fail(image.error());
  if (auto status = check_all_targets(image->size); !status)
    return fail(status.error());
  return run_cards(*image);
}

// Every card is checked before the first is touched; a card that is gone or too small is left
// out with its error while it still holds what it held.
Status FlashJob::check_all_targets(std::uint64_t validated_size) {
  const auto listed = services_.storage.enumerate_flash_targets();
  if (!listed)
    return fail(listed.error());
  for (std::size_t index = 0; index < request_.target_devices.size(); ++index) {
    const std::string& device = request_.target_devices[index];
    const std::optional<std::string> identity = index < request_.target_identities.size()
                                                    ? request_.target_identities[index]
                                                    : std::nullopt;
    auto card = std::make_shared<JobCard>();
    card->device = device;
    auto checked = check_target_fits(services_.storage, services_.devices, *listed, device,
                                     identity, validated_size);
    if (checked) {
      card->target = *checked;
    } else {
      card->refused = checked.error();
    }
    const std::string disk = services_.storage.physical_disk(device);
    const bool same_disk = std::any_of(cards_.begin(), cards_.end(), [&](const auto& other) {
      return !other->refused && checked &&
             (other->target.device_path == checked->device_path ||
              services_.storage.physical_disk(other->device) == disk);
    });
    // Two names for one disk would have two threads writing it.
    if (same_disk)
      return fail(AppError::invalid_input("the SD card " + device + " is named twice"));
    cards_.push_back(std::move(card));
  }
  return {};
}

EventSink& FlashJob::card_events(const std::string& device) {
  if (!request_.card_field)
    return services_.events;
  tagged_events_.push_back(
      std::make_unique<CardEventSink>(services_.events, request_.card_field, device));
  return *tagged_events_.back();
}

// Each card's claim and its reservation go with the card's thread, which keeps them for as long
// as it may write the card, also after the run gave up on it; the reservation is let go of
// first, the claim last.
std::vector<CardOutcome> FlashJob::run_cards(const ValidatedImage& image) {
  for (const auto& card : cards_) {
    if (card->refused)
      tell_end(*card, outcome(*card, fail(*card->refused)));
  }
  const auto steps = std::make_shared<CardSteps>(
      CardSteps{services_.storage, services_.devices, devices_, request_.settings, image.size});
  std::vector<CardTarget> targets;
  std::vector<std::shared_ptr<JobCard>> running;
  for (const std::shared_ptr<JobCard>& card : cards_) {
    if (card->refused)
      continue;
    expect_card(*devices_, services_.storage, card->target);
    CardHolds holds;
    if (const auto claim = services_.claims.find(card->device); claim != services_.claims.end())
      holds.push_back(claim->second);
    targets.push_back(
        {card->target.device_path,
         card_events(card->device),
         {},
         std::move(holds),
         [this, card](const Status& status) { tell_end(*card, outcome(*card, status)); },
         [steps, card](CardThread& thread) { return prepare_card(*steps, *card, thread); },
         [steps, card](CardThread& thread) { return complete_card(*steps, *card, thread); }});
    running.push_back(card);
  }
  std::vector<Status> results;
  if (!targets.empty()) {
    const ImageReaderFactory open_image = [source = image.source] {
      return open_image_reader(source);
    };
    results = write_and_verify_images(open_image, image.size, targets, devices_,
                                      services_.shared.flash_cancel, services_.environment,
                                      services_.wait_limits);
  }
  std::vector<CardOutcome> outcomes;
  auto result = results.begin();
  for (const auto& card : cards_) {
    outcomes.push_back(card->refused ? outcome(*card, fail(*card->refused))
                                     : outcome(*card, *result++));
    tell_end(*card, outcomes.back());
  }
  return outcomes;
}

// A card whose opening the identity check refused changed under its name.
CardOutcome FlashJob::outcome(const JobCard& card, const Status& status) const {
  if (card.refused)
    return {card.device, fail(*card.refused), false};
  if (!status && is_medium_changed(status.error()))
    return {card.device, fail(card_changed_error(card.device)), card.erased.load()};
  if (!status)
    return {card.device, fail(status.error()), card.erased.load()};
  return {card.device, *card.result, card.erased.load()};
}

void FlashJob::tell_end(JobCard& card, const CardOutcome& outcome) {
  if (card_ended_ && !card.told.exchange(true))
    card_ended_(outcome);
}

}  // namespace

Result<std::vector<CardOutcome>> run_multi_flash_job(const MultiFlashRequest& request,
                                                     const FlashJobServices& services,
                                                     const CardEnded& card_ended) {
  return FlashJob(request, services, card_ended).run();
}

}  // namespace varnok
