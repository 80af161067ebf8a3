#include "core/app/commands.h"

#include <array>

namespace varnok {
namespace {

constexpr std::array<CommandInfo, 15> kCommands = {{
    {Command::StartFlash, "start_flash", "request", Runs::BlockingWorker, "Flashing task failed: "},
    {Command::StartFlashCards, "start_flash_cards", "request", Runs::BlockingWorker,
     "Flashing task failed: "},
    {Command::DownloadVarnokVersion, "download_varnok_version", "request", Runs::BlockingWorker,
     "Download task failed: "},
    {Command::ListCachedVarnokVersions, "list_cached_varnok_versions", "requests",
     Runs::BlockingWorker, "Cached versions task failed: "},
    {Command::ListVarnokVersions, "list_varnok_versions", "", Runs::BlockingWorker,
     "Version scan task failed: "},
    {Command::ListWifiNetworks, "list_wifi_networks", "", Runs::BlockingWorker,
     "Wi-Fi scan task failed: "},
    {Command::ListFlashTargets, "list_flash_targets", "", Runs::BlockingWorker,
     "Target scan task failed: "},
    {Command::CancelDownload, "cancel_download", "", Runs::Inline, ""},
    {Command::CancelFlash, "cancel_flash", "", Runs::Inline, ""},
    {Command::ShouldResetPreferences, "should_reset_preferences", "", Runs::Inline, ""},
    {Command::IsFlashElevated, "is_flash_elevated", "", Runs::Inline, ""},
    {Command::RelaunchAsAdmin, "relaunch_as_admin", "", Runs::Inline, ""},
    {Command::FindDefaultVarnokImagePath, "find_default_varnok_image_path", "", Runs::Inline, ""},
    // The outcome of a flash whose page was lost while it ran (the web view's process ended).
    {Command::TakeFlashOutcome, "take_flash_outcome", "", Runs::Inline, ""},
    // Why a card is not listed: every disk with the rule that leaves it out, for the page's dialog.
    {Command::DiagnoseFlashTargets, "diagnose_flash_targets", "", Runs::BlockingWorker,
     "Disk diagnosis task failed: "},
}};

}  // namespace

std::optional<CommandInfo> find_command(std::string_view name) {
  for (const CommandInfo& info : kCommands) {
    if (info.name == name)
      return info;
  }
  return std::nullopt;
}

}  // namespace varnok
