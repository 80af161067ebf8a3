#include "core/flashing/multi_flash_job.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "core/app/flash_progress.h"
#include "core/app/json_codec.h"
#include "core/flashing/capacity_probe.h"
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
  std::filesystem::path device_path;
  std::unique_ptr<CardEventSink> events;
  std::optional<AppError> error;
  // Its cleaning has run, whatever came of it.
  bool cleaned = false;
  std::optional<CapacityProbe> probe = std::nullopt;
};

Status check_targets(const std::vector<std::string>& devices) {
  if (devices.empty())
    return fail(AppError::invalid_input("target device is required"));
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
  MultiFlashJob(const MultiFlashRequest& request, const FlashJobServices& services)
      : request_(request), services_(services) {}

  Result<std::vector<CardOutcome>> run();

 private:
  Status cancel_point() const { return check_flash_canceled(services_.shared.flash_cancel); }
  Status check_all_targets(std::uint64_t validated_size);
  Status clean_cards(std::uint64_t validated_size);
  void probe_cards(std::uint64_t validated_size);
  void write_and_verify(const ValidatedImage& image);
  std::vector<CardOutcome> finish_cards(std::uint64_t validated_size);

  const MultiFlashRequest& request_;
  const FlashJobServices& services_;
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
  if (auto status = clean_cards(image->size); !status)
    return fail(status.error());
  probe_cards(image->size);
  write_and_verify(*image);
  return finish_cards(image->size);
}

// Every card is checked before the first is cleaned; a card that is gone or too small is left
// out with its error while it still holds what it held.
Status MultiFlashJob::check_all_targets(std::uint64_t validated_size) {
  const auto listed = services_.storage.enumerate_flash_targets();
  if (!listed)
    return fail(listed.error());
  for (const std::string& device : request_.target_devices) {
    Card card{device, {}, std::make_unique<CardEventSink>(services_.events, device), std::nullopt};
    auto path =
        check_target_fits(services_.storage, services_.devices, *listed, device, validated_size);
    if (path)
      card.device_path = *path;
    else
      card.error = path.error();
    const bool same_disk = std::any_of(cards_.begin(), cards_.end(), [&](const Card& other) {
      return !other.error && path && other.device_path == *path;
    });
    // Two names for one disk would have two threads writing it.
    if (same_disk)
      return fail(AppError::invalid_input("the SD card " + device + " is named twice"));
    cards_.push_back(std::move(card));
  }
  return {};
}

Status MultiFlashJob::clean_cards(std::uint64_t validated_size) {
  for (Card& card : cards_) {
    if (card.error)
      continue;
    emit_flash_progress(*card.events, "prepare", "Unmounting target disk", 0, validated_size);
    if (auto status = cancel_point(); !status)
      return status;
    if (auto status = services_.storage.clean_disk(card.device); !status)
      card.error = status.error();
    card.cleaned = true;
  }
  return {};
}

// Each card on a thread of its own, so a slow card does not hold the others' probes; a
// counterfeit card is left out with its error.
void MultiFlashJob::probe_cards(std::uint64_t validated_size) {
  std::vector<std::thread> threads;
  for (Card& card : cards_) {
    if (!card.cleaned)
      continue;
    const auto probe_card = [this, &card, validated_size] {
      const Status cleaned = card.error ? Status(fail(*card.error)) : Status();
      auto probe = probe_cleaned_card(cleaned, services_.devices,
                                      {card.device, card.device_path, validated_size},
                                      services_.shared.flash_cancel);
      if (probe)
        card.probe.emplace(std::move(*probe));
      else
        card.error = probe.error();
    };
    try {
      threads.emplace_back(probe_card);
    } catch (const std::system_error&) {
      probe_card();
    }
  }
  for (std::thread& thread : threads)
    thread.join();
}

void MultiFlashJob::write_and_verify(const ValidatedImage& image) {
  std::vector<CardTarget> targets;
  std::vector<Card*> running;
  for (Card& card : cards_) {
    if (card.error)
      continue;
    targets.push_back({card.device_path, *card.events,
                       [&card](RawDisk& disk) { return card.probe->recheck(disk); }});
    running.push_back(&card);
  }
  if (targets.empty())
    return;
  const ImageReaderFactory open_image = [&image] { return open_image_reader(image.source); };
  const std::vector<Status> results =
      write_and_verify_images(open_image, image.size, targets, services_.devices,
                              services_.shared.flash_cancel, services_.environment);
  for (std::size_t index = 0; index < running.size(); ++index) {
    if (!results[index])
      running[index]->error = results[index].error();
  }
}

// One card after the other: mounting and unmounting go through the system's disk tools, which
// are not made to be driven for several disks at once.
std::vector<CardOutcome> MultiFlashJob::finish_cards(std::uint64_t validated_size) {
  std::vector<CardOutcome> outcomes;
  for (Card& card : cards_) {
    if (card.error) {
      outcomes.push_back({card.device, fail(*card.error)});
      continue;
    }
    outcomes.push_back(
        {card.device, configure_and_release_card(card.device, request_.settings, validated_size,
                                                 {services_.storage, services_.devices,
                                                  *card.events, services_.shared.flash_cancel})});
  }
  return outcomes;
}

}  // namespace

Result<std::vector<CardOutcome>> run_multi_flash_job(const MultiFlashRequest& request,
                                                     const FlashJobServices& services) {
  return MultiFlashJob(request, services).run();
}

}  // namespace varnok
