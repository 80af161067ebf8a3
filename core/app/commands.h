#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace varnok {

enum class Command {
  StartFlash,
  StartFlashCards,
  DownloadVarnokVersion,
  ListCachedVarnokVersions,
  ListVarnokVersions,
  ListWifiNetworks,
  ListFlashTargets,
  CancelDownload,
  CancelFlash,
  ShouldResetPreferences,
  IsFlashElevated,
  RelaunchAsAdmin,
  FindDefaultVarnokImagePath,
  TakeFlashOutcome,
  DiagnoseFlashTargets,
};

enum class Runs { Inline, BlockingWorker };

struct CommandInfo {
  Command command;
  std::string_view name;
  // The key under which the page passes the argument; empty when the command takes none.
  std::string_view argument_key;
  Runs runs;
  // Answered, followed by the failure's description, when the worker running the body fails.
  std::string_view worker_failure_prefix;
};

std::optional<CommandInfo> find_command(std::string_view name);

// The most cards one start_flash_cards run writes.
inline constexpr std::size_t kMaxFlashCards = 16;

inline constexpr std::string_view kElevationRequiredMessage =
    "Flashing requires administrator privileges on Windows. Please close Varnok-Flasher and run "
    "it as Administrator.";

}  // namespace varnok
