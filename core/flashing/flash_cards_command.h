#pragma once

#include "core/app/app_error.h"
#include "core/app/records.h"
#include "core/flashing/flash_job.h"

namespace varnok {

// The body of the page's several-card command: the request goes to the multi-card job, each
// card's events carry the card's `device`, each card's end is sent as it happens, and each card's
// outcome is answered as the one-card command would answer it. Fails only when no card could
// start.
Result<StartFlashCardsResult> run_flash_cards_command(const StartFlashCardsRequest& request,
                                                      const FlashJobServices& services);

}  // namespace varnok
