#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/card_claim.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"
#include "core/flashing/card_lifetime.h"
#include "core/flashing/card_wait.h"
#include "core/flashing/test_switches.h"
#include "core/image/checksum_memo.h"
#include "core/storage/block_device.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// Everything the flash job reaches outside itself; the program passes the real ones, tests fakes.
struct FlashJobServices {
  StorageBackend& storage;
  DeviceOpener& devices;
  EventSink& events;
  SharedState& shared;
  ChecksumMemo& checksum_memo;
  EnvironmentLookup environment;
  CardClaims claims = {};
  // How long the job waits for a card that stopped answering.
  CardWaitLimits wait_limits = {};
};

// Flashes one card: the job of run_multi_flash_job with one target, whose events keep the one-card
// shape (they name no card) and whose answer is that card's outcome.
Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services);

}  // namespace varnok
