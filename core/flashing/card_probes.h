#pragma once

#include <memory>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/card_lifetime.h"
#include "core/flashing/card_wait.h"
#include "core/storage/block_device.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// One card whose cleaning has just run, to be probed.
struct ProbeCard {
  CleanStatus cleaned;
  ProbeTarget target;
  // The card's own progress events.
  EventSink& events;
  // Kept until the card's probe thread lets go of the card, also when that is after the call
  // returned.
  CardHolds holds;
};

// Runs probe_cleaned_card for every card at once, each on a thread of its own, so that a slow card
// does not hold the others. A card whose probe stays inside one transfer (or its opening) longer
// than `limits` allow fails alone with an error that names it, as a card stuck in the image's
// passes does, and a cancel request ends the call without waiting for such a card. The results are
// in the order of `cards`.
//
// A probe thread left behind keeps its card's holds, and what it uses (`devices` among them),
// until the system returns from its transfer; it no longer reaches the cards' events or
// `flash_cancel`, and it stops at its next block.
std::vector<Result<CapacityProbe>> probe_cleaned_cards(const std::vector<ProbeCard>& cards,
                                                       const std::shared_ptr<DeviceOpener>& devices,
                                                       const CancelFlag& flash_cancel,
                                                       const CardWaitLimits& limits);

}  // namespace varnok
