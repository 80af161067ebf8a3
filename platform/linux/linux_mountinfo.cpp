/*
 * Turns the text of the kernel's mount and swap tables into records and answers questions about
 * those records, without any system call. The parsers cut string views out of the caller's text
 * and copy what they keep into owned strings, so the entries may outlive that text. The query
 * functions filter a parsed list by mount point, parent id or device, and return copies. They keep
 * the table's order, except for the device query, which reverses it.
 */
#include "platform/linux/linux_mountinfo.h"

#include <algorithm>
#include <charconv>

namespace varnok {
namespace {

// The fields are views into `line`. Each character of `separators` splits on its own, and a run of
// them gives no empty field: "a  b" becomes "a" and "b".
std::vector<std::string_view> split_fields(std::string_view line,
                                           std::string_view separators = " ") {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find_first_of(separators);
    if (space != 0)
      fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos)
      break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

std::string_view take_line(std::string_view& text) {
  const std::size_t newline = text.find('\n');
  const std::string_view line = text.substr(0, newline);
  // The npos case is handled apart because npos + 1 wraps to 0: nothing would be removed and the
  // callers' loops would never end.
  text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  return line;
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in paths as \040, \011, \012 and \134.
std::string unescape_octal(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal_digit(text[i + 1]) &&
        is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      result.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                         (text[i + 3] - '0')));
      i += 3;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

// The whole text must be a number that fits. On false, `value` may still have changed: "8x" stores
// 8.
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
    const std::string_view line = take_line(text);

    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const std::vector<std::string_view> fields = split_fields(line);
    // The number of optional fields varies, so the last three are found from the "-": at index 6
    // without optional fields, at 7 with one.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 4) {
      continue;
    }
    MountEntry entry;
    if (!parse_device_number(fields[2], entry.device) || !parse_unsigned(fields[0], entry.id) ||
        !parse_unsigned(fields[1], entry.parent_id)) {
      continue;
    }
    for (auto field = fields.begin() + 6; field != separator; ++field) {
      if (field->starts_with("shared:"))
        parse_unsigned(field->substr(7), entry.peer_group);
      else if (field->starts_with("master:"))
        parse_unsigned(field->substr(7), entry.master_group);
    }
    // Paths are unescaped only after the split, or a space in a folder name would cut the line in
    // the wrong place.
    entry.mount_point = unescape_octal(fields[4]);
    entry.fs_type = std::string(separator[1]);
    entry.source = unescape_octal(separator[2]);
    entry.root = unescape_octal(fields[3]);
    entry.options = std::string(fields[5]);
    entry.super_options = std::string(separator[3]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

// Group 0 means no group, so without the first check two private mounts of one device would match
// as peers.
bool unmount_propagates_to(const MountEntry& ours, const MountEntry& copy) {
  if (ours.peer_group == 0 || ours.device != copy.device)
    return false;
  return copy.peer_group == ours.peer_group || copy.master_group == ours.peer_group;
}

std::vector<MountEntry> system_mounts(const std::vector<MountEntry>& mounts) {
  static const std::set<std::string, std::less<>> kSystemMountPoints = {
      "/", "/boot", "/boot/efi", "/efi", "/usr", "/var", "/home",
      // The boot medium of Debian and Ubuntu, Fedora and Arch live sessions.
      "/cdrom", "/run/live/medium", "/run/initramfs/live", "/run/archiso/bootmnt"};
  std::vector<MountEntry> found;
  for (const MountEntry& mount : mounts) {
    if (kSystemMountPoints.contains(mount.mount_point))
      found.push_back(mount);
  }
  return found;
}

std::vector<MountEntry> mounts_inside(const std::vector<MountEntry>& mounts,
                                      const MountEntry& parent) {
  std::vector<MountEntry> found;
  for (const MountEntry& mount : mounts) {
    // The id check keeps an entry that names itself as its parent from counting as its own child.
    if (mount.parent_id == parent.id && mount.id != parent.id)
      found.push_back(mount);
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

std::vector<SwapEntry> parse_swaps(std::string_view text) {
  std::vector<SwapEntry> swaps;
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    // Filename Type Size Used Priority; the kernel separates them with spaces and tabs.
    const std::vector<std::string_view> fields = split_fields(line, " \t");
    // The header is dropped here because "Filename" does not start with a slash.
    if (fields.size() < 2 || !fields[0].starts_with('/'))
      continue;
    swaps.push_back({unescape_octal(fields[0]), fields[1] == "file"});
  }
  return swaps;
}

}  // namespace varnok
