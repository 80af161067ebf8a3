#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnok {

enum class StorageKind { SdCard, LikelySdCard, MmcCard, UsbStorage, OtherStorage };

struct FlashTarget {
  std::string device;
  std::string display_name;
  std::uint64_t size_bytes = 0;
  StorageKind storage_kind = StorageKind::OtherStorage;
  // Names this medium, not the slot it sits in: it changes whenever another disk or card appears
  // under the same `device`. Empty where the system cannot tell.
  std::string identity = {};
  // A card or stick that is plugged in and pulled out, not a disk built into the machine; only
  // these may be written several at once.
  bool removable = false;

  bool operator==(const FlashTarget&) const = default;
};

struct StartFlashRequest {
  std::string image_path;
  std::string target_device;
  std::string ssid;
  std::string password;
  std::optional<std::string> bssid;
  // The `identity` of the target the user confirmed; when given, a card that shows another one
  // is refused before anything is touched.
  std::optional<std::string> target_identity = std::nullopt;

  bool operator==(const StartFlashRequest&) const = default;
};

struct StartFlashResult {
  std::optional<std::string> wifi_file_path;
  bool hotspot_mode = false;

  bool operator==(const StartFlashResult&) const = default;
};

// One card of a run that writes several: its name and the identity the user confirmed, which
// the core checks as for one card.
struct FlashCardTarget {
  std::string device;
  std::optional<std::string> identity;

  bool operator==(const FlashCardTarget&) const = default;
};

// The same image, and the same wifi.txt or hotspot mode, for several cards in one run.
struct StartFlashCardsRequest {
  std::string image_path;
  std::vector<FlashCardTarget> targets;
  std::string ssid;
  std::string password;
  std::optional<std::string> bssid;

  bool operator==(const StartFlashCardsRequest&) const = default;
};

// How one card of the run ended: `error` is the text the one-card command would have answered.
struct FlashCardOutcome {
  std::string device;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> wifi_config_path;

  bool operator==(const FlashCardOutcome&) const = default;
};

struct StartFlashCardsResult {
  std::vector<FlashCardOutcome> cards;

  bool operator==(const StartFlashCardsResult&) const = default;
};

struct FlashProgressEvent {
  std::string phase;
  std::string message;
  std::uint64_t bytes_written = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t percent = 0;

  bool operator==(const FlashProgressEvent&) const = default;
};

struct WifiNetwork {
  std::string ssid;
  std::optional<std::int32_t> signal_dbm;
  std::optional<std::string> bssid;
  std::optional<float> band_ghz;

  bool operator==(const WifiNetwork&) const = default;
};

// Why a scan lists fewer networks than are around, where the system says so.
struct WifiScanNotice {
  // For the person, as a line of the Wi-Fi panel.
  std::string message;
  // The page of the system's settings where the person lifts the limit, opened through the host's
  // link opener; none where no setting helps.
  std::optional<std::string> settings_link;

  bool operator==(const WifiScanNotice&) const = default;
};

struct WifiScanResult {
  std::vector<WifiNetwork> networks;
  std::optional<std::string> connected_ssid;
  std::optional<WifiScanNotice> notice;

  bool operator==(const WifiScanResult&) const = default;
};

struct RemoteVersion {
  std::string version_name;
  std::string url;
  bool requires_auth = false;

  bool operator==(const RemoteVersion&) const = default;
};

struct CachedVarnokVersions {
  std::vector<std::string> downloaded_versions;
  std::vector<std::string> resumable_versions;

  bool operator==(const CachedVarnokVersions&) const = default;
};

struct BasicAuthConfig {
  std::string username;
  std::string password;

  bool operator==(const BasicAuthConfig&) const = default;
};

struct DownloadVersionRequest {
  std::string version_name;
  std::string url;
  std::optional<BasicAuthConfig> auth;

  bool operator==(const DownloadVersionRequest&) const = default;
};

struct DownloadVersionResult {
  std::string image_path;
  bool already_downloaded = false;

  bool operator==(const DownloadVersionResult&) const = default;
};

struct DownloadProgressEvent {
  std::string message;
  std::uint64_t bytes_received = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t percent = 0;

  bool operator==(const DownloadProgressEvent&) const = default;
};

}  // namespace varnok
