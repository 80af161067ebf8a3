#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"
#include "core/flashing/flash_job.h"
#include "core/flashing/flash_steps.h"

namespace varnok {

// The name under which each card's flash-progress events carry the card they belong to; the
// image's own events (its checksum) carry none.
inline constexpr const char* kCardField = "targetDevice";

// The same image, and the same wifi.txt or hotspot mode, for one card or several in one run.
struct MultiFlashRequest {
  std::string image_path;
  std::vector<std::string> target_devices;
  CardSettings settings;
  // The identity the user confirmed for each card, in the order of `target_devices`; empty when
  // none was captured. A card that shows another one fails alone.
  std::vector<std::optional<std::string>> target_identities = {};
  // The field each card's events name it by in a run of several cards; null in a run of one card
  // whose events keep the one-card shape.
  const char* card_field = kCardField;
};

struct CardOutcome {
  std::string target_device;
  Result<StartFlashResult> result;
  // The card was cleaned: whatever it held before the run is gone, even if it failed.
  bool erased = false;
};

// Hears of each card as soon as it has ended, failed or done, with the outcome the job will give
// it, while the other cards may still run: once per card, from any of the job's threads, before
// the job returns. Cards refused before the run starts are heard of only when the run does start.
using CardEnded = std::function<void(const CardOutcome&)>;

// The flash job, for one card or several: request and image checks, the checksum once, every card
// re-checked against the job's one listing before any is touched; then each card's whole life on
// a thread of its own (its lock, cleaning and capacity probe, the raw write with its
// verification, wifi.txt or hotspot mode and the safe unmount), all cards side by side. A failure
// before any card is touched ends the whole run; after that a failing card is dropped with its
// error and the others finish, each card's end is told as soon as its thread ends, and a cancel
// request ends every card with its own outcome, so each says whether it was already cleaned. The
// outcomes are in the order of the request.
Result<std::vector<CardOutcome>> run_multi_flash_job(const MultiFlashRequest& request,
                                                     const FlashJobServices& services,
                                                     const CardEnded& card_ended = {});

}  // namespace varnok
