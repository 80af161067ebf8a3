#include "core/flashing/multi_flash_job.h"

#include <algorithm>
#include <memory>

#include "core/app/flash_progress.h"
#include "core/app/json_codec.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/card_probes.h"
#include "core/flashing/write_and_verify.h"

namespace varnok {
namespace {

// Tags each event of one card with the card it belongs to.
class CardEventSink final : public EventSink {
 public:
  CardEventSink(EventSink& inner, std::string device) : inner_(inner), device_(std::move(device)) {}

  void emit(std::string_view event, std::string payload_json) noexcept override {
    try {
      Json payload = Json::parse(payload_json);
      payload[kCardField] = device_;
      inner_.emit(event, payload.dump());
    } catch (...) {
      // Events are best effort.
    }
  }

 private:
  EventSink& inner_;
  const std::string device_;
};

struct Card {
  std::string device;
  CheckedTarget target;
  std::unique_ptr<CardEventSink> events;
  std::optional<AppError> error;
  bool erased = false;
  std::unique_ptr<PinnedTarget> pinned;
  std::optional<CapacityProbe> probe = std::nullopt;
  // Whether the failed cleaning had written the card, which the probe may then look at.
  bool wipe_failed = false;
  // Shared with the card's thread: a thread left behind keeps other flashes out while it may
  // still write.
  std::shared_ptr<const CardLock> lock = nullptr;
  // Whether the job's caller has heard of the card's end.
  bool told = false;
  // The lock, the backend's exclusive hold and the caller's claim, from the cleaning on: handed
  // to each thread of ours that writes the card.
  CardHolds holds = {};
};

// The gate owns its copy of the probe: a card thread left behind in a stuck transfer may outlive
// the job.
HeaderGate recheck_gate(const Card& card) {
  if (!card.probe)
    return {};
  return [probe = *card.probe](RawDisk& disk) { return probe.recheck(disk); };
}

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

class MultiFlashJob {
 public:
  MultiFlashJob(const MultiFlashRequest& request, const FlashJobServices& services,
                const CardEnded& card_ended)
      : request_(request), services_(services), card_ended_(card_ended) {}

  Result<std::vector<CardOutcome>> run();

 private:
  Status cancel_point() const { return check_flash_canceled(services_.shared.flash_cancel); }
  Status check_all_targets(std::uint64_t validated_size);
  void clean_cards(std::uint64_t validated_size);
  void clean_card(Card& card);
  void cancel_waiting_cards();
  void probe_cards(std::uint64_t validated_size);
  void write_and_verify(const ValidatedImage& image);
  std::vector<CardOutcome> finish_cards(std::uint64_t validated_size);
  void tell_end(Card& card, const Result<StartFlashResult>& result);
  void tell_failure(Card& card);
  void tell_failures();

  const MultiFlashRequest& request_;
  const FlashJobServices& services_;
  const CardEnded& card_ended_;
  std::vector<Card> cards_;
};

Result<std::vector<CardOutcome>> MultiFlashJob::run() {
  const auto check_request = [this]() -> Status {
    if (auto status = check_image_path(request_.image_path); !status)
      return status;
    return check_targets(request_.target_devices);
  };
  const Result<ValidatedImage> image =
      check_request_and_image(check_request, request_.image_path, services_);
  if (!image)
    return fail(image.error());
  if (auto status = check_all_targets(image->size); !status)
    return fail(status.error());
  tell_failures();
  clean_cards(image->size);
  probe_cards(image->size);
  tell_failures();
  write_and_verify(*image);
  return finish_cards(image->size);
}

// Every card is checked before the first is cleaned; a card that is gone or too small is left
// out with its error while it still holds what it held.
Status MultiFlashJob::check_all_targets(std::uint64_t validated_size) {
  const auto listed = services_.storage.enumerate_flash_targets();
  if (!listed)
    return fail(listed.error());
  for (std::size_t index = 0; index < request_.target_devices.size(); ++index) {
    const std::string& device = request_.target_devices[index];
    const std::optional<std::string> identity = index < request_.target_identities.size()
                                                    ? request_.target_identities[index]
                                                    : std::nullopt;
    Card card{device,       {},    std::make_unique<CardEventSink>(services_.events, device),
              std::nullopt, false, nullptr};
    auto checked = check_target_fits(services_.storage, services_.devices, *listed, device,
                                     identity, validated_size);
    if (checked) {
      card.target = *checked;
      card.pinned = std::make_unique<PinnedTarget>(services_.storage, card.target);
    } else {
      card.error = checked.error();
    }
    const std::string disk = services_.storage.physical_disk(device);
    const bool same_disk = std::any_of(cards_.begin(), cards_.end(), [&](const Card& other) {
      return !other.error && checked &&
             (other.target.device_path == checked->device_path ||
              services_.storage.physical_disk(other.device) == disk);
    });
    // Two names for one disk would have two threads writing it.
    if (same_disk)
      return fail(AppError::invalid_input("the SD card " + device + " is named twice"));
    cards_.push_back(std::move(card));
  }
  return {};
}

// A cancel request here ends every card still waiting, each with its own outcome: the user must
// learn which cards were already cleaned and which still hold what they held.
void MultiFlashJob::clean_cards(std::uint64_t validated_size) {
  for (Card& card : cards_) {
    if (card.error)
      continue;
    emit_flash_progress(*card.events, "prepare", "Unmounting target disk", 0, validated_size);
    if (auto status = cancel_point(); !status)
      return cancel_waiting_cards();
    clean_card(card);
    tell_failure(card);
  }
}

void MultiFlashJob::clean_card(Card& card) {
  if (auto status = check_still_listed(services_.storage, card.target); !status) {
    card.error = status.error();
    return;
  }
  Result<std::unique_ptr<CardLock>> lock = services_.storage.lock_card(card.device);
  if (!lock) {
    card.error = lock.error();
    return;
  }
  card.lock = std::move(*lock);
  card.erased = true;
  const CleanStatus cleaned = services_.storage.clean_disk(card.device);
  card.holds = card_holds(services_, card.device, card.lock);
  if (!cleaned) {
    card.error = cleaned.error().error;
    card.wipe_failed = cleaned.error().card_written;
    card.erased = card.wipe_failed;
  }
}

void MultiFlashJob::cancel_waiting_cards() {
  for (Card& card : cards_) {
    if (!card.error)
      card.error = AppError::flash_canceled();
  }
  tell_failures();
}

// Every card at once, so a slow card does not hold the others' probes and a card that stopped
// answering is failed alone; a counterfeit card is left out with its error.
void MultiFlashJob::probe_cards(std::uint64_t validated_size) {
  const auto devices = std::make_shared<IdentityCheckedOpener>(services_.devices);
  std::vector<ProbeCard> probes;
  std::vector<Card*> probed;
  for (Card& card : cards_) {
    if (!card.erased)
      continue;
    expect_card(*devices, services_.storage, card.target);
    const CleanStatus cleaned =
        card.error ? CleanStatus(tl::unexpected(CleanFailure{*card.error, card.wipe_failed}))
                   : CleanStatus();
    probes.push_back({cleaned,
                      {card.device, card.target.device_path, validated_size},
                      *card.events,
                      card.holds});
    probed.push_back(&card);
  }
  std::vector<Result<CapacityProbe>> results =
      probe_cleaned_cards(probes, devices, services_.shared.flash_cancel, services_.wait_limits);
  for (std::size_t index = 0; index < probed.size(); ++index) {
    Card& card = *probed[index];
    if (results[index])
      card.probe.emplace(std::move(*results[index]));
    else if (devices->refused(card.target.device_path))
      card.error = card_changed_error(card.device);
    else
      card.error = results[index].error();
  }
}

// Each card's exclusive hold and the claims on it go to the card's thread, which keeps them for
// as long as it may write the card, also after the run gave up on it; the job lets go of its own
// share here.
void MultiFlashJob::write_and_verify(const ValidatedImage& image) {
  std::vector<CardTarget> targets;
  std::vector<Card*> running;
  const auto devices = std::make_shared<IdentityCheckedOpener>(services_.devices);
  const auto card_error = [devices](const Card& card, const AppError& error) {
    return devices->refused(card.target.device_path) ? card_changed_error(card.device) : error;
  };
  for (Card& card : cards_) {
    if (card.error) {
      card.holds.clear();
      continue;
    }
    // On the card's thread, while the others still run; the run returns only after it.
    const auto failed = [this, &card, card_error](const AppError& error) {
      card.error = card_error(card, error);
      tell_failure(card);
    };
    targets.push_back(
        {card.target.device_path, *card.events, recheck_gate(card), std::move(card.holds), failed});
    running.push_back(&card);
    expect_card(*devices, services_.storage, card.target);
  }
  if (targets.empty())
    return;
  const ImageReaderFactory open_image = [source = image.source] {
    return open_image_reader(source);
  };
  const std::vector<Status> results = write_and_verify_images(
      open_image, image.size, image.digests, targets, devices, services_.shared.flash_cancel,
      services_.environment, services_.wait_limits);
  for (std::size_t index = 0; index < running.size(); ++index) {
    Card& card = *running[index];
    if (!results[index])
      card.error = card_error(card, results[index].error());
    else if (devices->refused(card.target.device_path))
      card.error = card_changed_error(card.device);
  }
  tell_failures();
}

// One card after the other: mounting and unmounting go through the system's disk tools, which
// are not made to be driven for several disks at once.
std::vector<CardOutcome> MultiFlashJob::finish_cards(std::uint64_t validated_size) {
  std::vector<CardOutcome> outcomes;
  for (Card& card : cards_) {
    if (card.error) {
      outcomes.push_back({card.device, fail(*card.error), card.erased});
      continue;
    }
    outcomes.push_back({card.device,
                        configure_and_release_card(card.device, request_.settings, validated_size,
                                                   {services_.storage, services_.devices,
                                                    *card.events, services_.shared.flash_cancel}),
                        card.erased});
    tell_end(card, outcomes.back().result);
  }
  return outcomes;
}

void MultiFlashJob::tell_end(Card& card, const Result<StartFlashResult>& result) {
  if (card.told || !card_ended_)
    return;
  card.told = true;
  card_ended_({card.device, result, card.erased});
}

void MultiFlashJob::tell_failure(Card& card) {
  if (card.error)
    tell_end(card, fail(*card.error));
}

void MultiFlashJob::tell_failures() {
  for (Card& card : cards_)
    tell_failure(card);
}

}  // namespace

Result<std::vector<CardOutcome>> run_multi_flash_job(const MultiFlashRequest& request,
                                                     const FlashJobServices& services,
                                                     const CardEnded& card_ended) {
  return MultiFlashJob(request, services, card_ended).run();
}

}  // namespace varnok
