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
#include "core/image/image_handle.h"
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
  // How the image the request names is opened, once for the whole job; unset, with this
  // process's own rights.
  ImageOpener open_image = {};
};

// The card's exclusive hold, taken over from the backend, its lock across processes and the
// caller's claim on it: kept by the card's writer until it lets go of the card.
CardHolds card_holds(const FlashJobServices& services, const std::string& device,
                     std::shared_ptr<const CardLock> lock);

// Flashes one card from end to end: request and image checks, the checksum, the target re-check,
// cleaning, the raw write with its verification, wifi.txt (or hotspot mode) and the safe unmount.
// Stops at the first failure and undoes nothing.
Result<StartFlashResult> run_flash_job(const StartFlashRequest& request,
                                       const FlashJobServices& services);

}  // namespace varnok
