/*
 * Describes the JSON form of each record struct as a compile-time table, so that one pair of
 * generic encode and decode templates serves them all. A RecordFields specialisation holds a tuple
 * of key and member pointer pairs; IsRecord detects that such a table exists, and the codec
 * unfolds the tuple to visit the fields one after another. A struct member without an entry is
 * neither written nor read. Whether a key may be missing follows from the member's type alone:
 * std::optional members may, others may not.
 */
#pragma once

#include <string_view>
#include <tuple>

#include "core/app/records.h"

namespace varnok {

// The JSON key and member of each field of a record, in the order the keys are written and the
// order of the array form.
template <typename Record, typename Member>
struct Field {
  // Does not own its characters; the tables pass string literals, which live as long as the
  // program.
  std::string_view key;
  // The codec applies this as record.*member, so one entry serves both reading a const record and
  // filling a new one.
  Member Record::*member;
};

// Deduces both types from the member pointer: field("sizeBytes", &FlashTarget::size_bytes) gives a
// Field<FlashTarget, std::uint64_t>.
template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// Left undefined on purpose of the concept below: for a type without a specialisation, naming
// `fields` is ill-formed, IsRecord is false, and the record overloads drop out.
template <typename Record>
struct RecordFields;

template <typename T>
concept IsRecord = requires {
  RecordFields<T>::fields;
};

// All six keys are required when reading an object; the default values in the struct do not stand
// in for a missing key.
template <>
struct RecordFields<FlashTarget> {
  static constexpr auto fields = std::tuple{field("device", &FlashTarget::device),
                                            field("displayName", &FlashTarget::display_name),
                                            field("sizeBytes", &FlashTarget::size_bytes),
                                            field("storageKind", &FlashTarget::storage_kind),
                                            field("identity", &FlashTarget::identity),
                                            field("removable", &FlashTarget::removable)};
};

// In the object form `bssid` and `targetIdentity` may be missing or null, but the array form needs
// all six elements, with null for an absent one. writer_request_targets looks up `targetDevice` by
// its literal name, so a renamed key must change there too.
template <>
struct RecordFields<StartFlashRequest> {
  static constexpr auto fields =
      std::tuple{field("imagePath", &StartFlashRequest::image_path),
                 field("targetDevice", &StartFlashRequest::target_device),
                 field("ssid", &StartFlashRequest::ssid),
                 field("password", &StartFlashRequest::password),
                 field("bssid", &StartFlashRequest::bssid),
                 field("targetIdentity", &StartFlashRequest::target_identity)};
};

// An unset path is written as null rather than left out, so the encoded object has both keys in
// either case.
template <>
struct RecordFields<StartFlashResult> {
  static constexpr auto fields =
      std::tuple{field("wifiFilePath", &StartFlashResult::wifi_file_path),
                 field("hotspotMode", &StartFlashResult::hotspot_mode)};
};

// writer_request_targets also reads `device` by name from each element of `targets`.
template <>
struct RecordFields<FlashCardTarget> {
  static constexpr auto fields = std::tuple{field("device", &FlashCardTarget::device),
                                            field("identity", &FlashCardTarget::identity)};
};

// Each element of `targets` is decoded through the FlashCardTarget table. An empty array decodes
// without error.
template <>
struct RecordFields<StartFlashCardsRequest> {
  static constexpr auto fields = std::tuple{field("imagePath", &StartFlashCardsRequest::image_path),
                                            field("targets", &StartFlashCardsRequest::targets),
                                            field("ssid", &StartFlashCardsRequest::ssid),
                                            field("password", &StartFlashCardsRequest::password),
                                            field("bssid", &StartFlashCardsRequest::bssid)};
};

// The codec checks types only: it accepts a card with `ok` false and no `error`.
template <>
struct RecordFields<FlashCardOutcome> {
  static constexpr auto fields =
      std::tuple{field("device", &FlashCardOutcome::device), field("ok", &FlashCardOutcome::ok),
                 field("error", &FlashCardOutcome::error),
                 field("wifiConfigPath", &FlashCardOutcome::wifi_config_path)};
};

// Even with a single field the array form wraps it, as `[[...]]`; a bare list of two cards fails
// with an invalid length.
template <>
struct RecordFields<StartFlashCardsResult> {
  static constexpr auto fields = std::tuple{field("cards", &StartFlashCardsResult::cards)};
};

// The counters must be unsigned integers, so -1 and 2.0 are both rejected. `percent` has no upper
// bound here; WholeFlashProgress clamps it for itself.
template <>
struct RecordFields<FlashProgressEvent> {
  static constexpr auto fields = std::tuple{
      field("phase", &FlashProgressEvent::phase), field("message", &FlashProgressEvent::message),
      field("bytesWritten", &FlashProgressEvent::bytes_written),
      field("totalBytes", &FlashProgressEvent::total_bytes),
      field("percent", &FlashProgressEvent::percent)};
};

template <>
struct RecordFields<WifiNetwork> {
  static constexpr auto fields =
      std::tuple{field("ssid", &WifiNetwork::ssid), field("signalDbm", &WifiNetwork::signal_dbm),
                 field("bssid", &WifiNetwork::bssid), field("bandGhz", &WifiNetwork::band_ghz)};
};

template <>
struct RecordFields<WifiScanNotice> {
  static constexpr auto fields = std::tuple{field("message", &WifiScanNotice::message),
                                            field("settingsLink", &WifiScanNotice::settings_link)};
};

// `networks` must be present even when nothing was found, as `[]`, while a missing or null
// `notice` means there is none.
template <>
struct RecordFields<WifiScanResult> {
  static constexpr auto fields = std::tuple{field("networks", &WifiScanResult::networks),
                                            field("connectedSsid", &WifiScanResult::connected_ssid),
                                            field("notice", &WifiScanResult::notice)};
};

template <>
struct RecordFields<RemoteVersion> {
  static constexpr auto fields = std::tuple{field("versionName", &RemoteVersion::version_name),
                                            field("url", &RemoteVersion::url),
                                            field("requiresAuth", &RemoteVersion::requires_auth)};
};

template <>
struct RecordFields<CachedVarnokVersions> {
  static constexpr auto fields =
      std::tuple{field("downloadedVersions", &CachedVarnokVersions::downloaded_versions),
                 field("resumableVersions", &CachedVarnokVersions::resumable_versions)};
};

template <>
struct RecordFields<BasicAuthConfig> {
  static constexpr auto fields = std::tuple{field("username", &BasicAuthConfig::username),
                                            field("password", &BasicAuthConfig::password)};
};

// A missing or null `auth` means no credentials, but an empty object is an error: field `auth`:
// missing field `username`.
template <>
struct RecordFields<DownloadVersionRequest> {
  static constexpr auto fields = std::tuple{
      field("versionName", &DownloadVersionRequest::version_name),
      field("url", &DownloadVersionRequest::url), field("auth", &DownloadVersionRequest::auth)};
};

template <>
struct RecordFields<DownloadVersionResult> {
  static constexpr auto fields =
      std::tuple{field("imagePath", &DownloadVersionResult::image_path),
                 field("alreadyDownloaded", &DownloadVersionResult::already_downloaded)};
};

// Here `message` comes first, whereas FlashProgressEvent starts with `phase`, so the array forms
// of the two events are not interchangeable.
template <>
struct RecordFields<DownloadProgressEvent> {
  static constexpr auto fields =
      std::tuple{field("message", &DownloadProgressEvent::message),
                 field("bytesReceived", &DownloadProgressEvent::bytes_received),
                 field("totalBytes", &DownloadProgressEvent::total_bytes),
                 field("percent", &DownloadProgressEvent::percent)};
};

}  // namespace varnok
