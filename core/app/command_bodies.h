#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/card_claim.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"

namespace varnok {

enum class RelaunchOutcome {
  AlreadyElevated,  // nothing to do; the command answers null
  Started,          // the elevated copy runs; this process ends without answering
};

// The work behind each command, supplied by the modules that implement it. A body left empty
// answers that its command is not available in this build.
struct CommandBodies {
  std::function<Result<StartFlashResult>(const StartFlashRequest&, EventSink&, CardClaim)>
      start_flash;
  // Answers once every card has ended; fails only when no card could start. Each card's
  // flash-progress events carry its `device`.
  std::function<Result<StartFlashCardsResult>(const StartFlashCardsRequest&, EventSink&,
                                              CardClaims)>
      start_flash_cards;
  std::function<Result<DownloadVersionResult>(const DownloadVersionRequest&, EventSink&)>
      download_varnok_version;
  std::function<Result<CachedVarnokVersions>(const std::vector<DownloadVersionRequest>&)>
      list_cached_varnok_versions;
  std::function<Result<std::vector<RemoteVersion>>()> list_varnok_versions;
  std::function<Result<WifiScanResult>()> list_wifi_networks;
  std::function<Result<std::vector<FlashTarget>>()> list_flash_targets;
  std::function<Result<bool>()> is_flash_elevated;
  std::function<Result<RelaunchOutcome>()> relaunch_as_admin;
  std::function<std::optional<std::string>()> find_default_varnok_image_path;
  // The text `diagnose` prints: the program, the system and every disk with why it is or is not
  // offered.
  std::function<Result<std::string>()> diagnose_flash_targets;
};

}  // namespace varnok
