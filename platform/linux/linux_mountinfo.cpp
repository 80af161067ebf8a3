#include "platform/linux/linux_mountinfo.h"

#include <algorithm>
#include <charconv>

namespace varnok {
namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0)
      fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos)
      break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in paths as \040, \011, \012 and \134.
std::string unescape_octal(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal_digit(text[i + 1]) &&
        is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      result.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                         (text[i + 3] - '0')));
      i += 3;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

bool parse_unsigned(std::string_view text, unsigned& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool parse_device_number(std::string_view text, DeviceNumber& number) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && parse_unsigned(text.substr(0, colon), number.major) &&
         parse_unsigned(text.substr(colon + 1), number.minor);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const std::vector<std::string_view> fields = split_fields(line);
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3) {
      continue;
    }
    MountEntry entry;
    if (!parse_device_number(fields[2], entry.device))
      continue;
    entry.mount_point = unescape_octal(fields[4]);
    entry.fs_type = std::string(separator[1]);
    entry.source = unescape_octal(separator[2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<MountEntry> system_mounts(const std::vector<MountEntry>& mounts) {
  std::vector<MountEntry> found;
  for (const MountEntry& mount : mounts) {
    if (mount.mount_point == "/" || mount.mount_point == "/boot" ||
        mount.mount_point == "/boot/efi") {
      found.push_back(mount);
    }
  }
  return found;
}

std::vector<MountEntry> mounts_of_devices(const std::vector<MountEntry>& mounts,
                                          const std::set<DeviceNumber>& devices,
                                          const std::set<std::string>& sources) {
  std::vector<MountEntry> found;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (devices.contains(it->device) || sources.contains(it->source))
      found.push_back(*it);
  }
  return found;
}

}  // namespace varnok
