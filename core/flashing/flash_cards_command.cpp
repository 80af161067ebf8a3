#include "core/flashing/flash_cards_command.h"

#include "core/app/commands.h"
#include "core/app/flash_failure_message.h"
#include "core/app/json_codec.h"
#include "core/flashing/multi_flash_job.h"
#include "core/flashing/write_and_verify.h"

namespace varnok {
namespace {

static_assert(kMaxFlashCards == kMaxCardsPerRun, "the command takes what one run can write");

MultiFlashRequest multi_flash_request(const StartFlashCardsRequest& request) {
  // The page names a card by its `device` everywhere, so its events do too.
  MultiFlashRequest multi{
      request.image_path, {}, {request.ssid, request.password, request.bssid}, {}, "device"};
  for (const FlashCardTarget& target : request.targets) {
    multi.target_devices.push_back(target.device);
    multi.target_identities.push_back(target.identity);
  }
  return multi;
}

FlashCardOutcome card_outcome(const CardOutcome& outcome) {
  if (!outcome.result)
    return {outcome.target_device, false, start_flash_failure_message(outcome.result.error()), {}};
  return {outcome.target_device, true, std::nullopt, outcome.result->wifi_file_path};
}

// A card's end as the run's answer will give it, and whether the card was erased, sent while the
// other cards may still run.
void send_card_ended(EventSink& events, const CardOutcome& outcome) noexcept {
  try {
    Json payload = encode(card_outcome(outcome));
    payload["erased"] = outcome.erased;
    events.emit(kFlashCardEndedEvent, payload.dump());
  } catch (...) {
    // Best effort, as every event: the run's answer still lists the card.
  }
}

}  // namespace

Result<StartFlashCardsResult> run_flash_cards_command(const StartFlashCardsRequest& request,
                                                      const FlashJobServices& services) {
  const Result<std::vector<CardOutcome>> outcomes = run_multi_flash_job(
      multi_flash_request(request), services,
      [&services](const CardOutcome& ended) { send_card_ended(services.events, ended); });
  if (!outcomes)
    return fail(outcomes.error());
  StartFlashCardsResult result;
  for (const CardOutcome& outcome : *outcomes)
    result.cards.push_back(card_outcome(outcome));
  return result;
}

}  // namespace varnok
