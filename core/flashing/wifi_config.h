#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app_error.h"
#include "core/storage/block_device.h"

namespace varnok {

inline constexpr std::string_view kWifiConfigFileName = "wifi.txt";

// Wi-Fi mode when the SSID is not empty after trimming white space; hotspot mode otherwise.
bool is_wifi_mode(std::string_view ssid);

// The value on one line: each LF and CR byte becomes a space, so the byte length is unchanged.
std::string flatten_config_line(std::string_view value);

// The three-line wifi.txt: SSID, password and BSSID (empty when absent), each ended by LF, written
// as given apart from flattening; the device reads them line by line.
Result<std::string> build_wifi_config(std::string_view ssid, std::string_view password,
                                      const std::optional<std::string>& bssid);

// The settings a device can join a network with, checked before the card is touched: an SSID of
// 1 to 32 bytes, a password that is empty, 8 to 63 printable ASCII characters or 64 hex digits, a
// BSSID that is empty or six hex pairs (01:23:45:67:89:ab), and in none of them a control or
// line-separator character, which would shift or split the file's lines. Fails naming the field.
// Hotspot mode writes nothing, so nothing is checked there.
Status check_wifi_settings(std::string_view ssid, std::string_view password,
                           const std::optional<std::string>& bssid);

// Replaces `wifi.txt` in the mount root with `content` and flushes it to the device before
// returning, since the card is unmounted and pulled out right after. Returns the file's path.
Result<std::filesystem::path> write_wifi_config_file(DeviceOpener& files,
                                                     const std::filesystem::path& mount_root,
                                                     std::string_view content);

}  // namespace varnok
