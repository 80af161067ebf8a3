/*
 * Turns what two PowerShell scripts print about the Windows disks into the list of disks offered
 * for flashing and, as its counterpart, the list of disks held back with a reason for each. Both
 * listings begin with the same read, disk rows first and the system disk's number second, and
 * judge a row by the same rule function, so for the same script answers a listed disk lands in
 * exactly one of them. Nothing is kept between calls; the scripts run again each time. If either
 * script fails, the call ends with that error instead of a shorter list.
 */
#include "core/storage/flash_targets.h"

#include <array>
#include <set>

#include "core/app/ascii_text.h"
#include "core/app/utf8.h"
#include "core/storage/decimal_number.h"
#include "core/storage/disk_identity.h"
#include "core/storage/json_rows.h"
#include "core/storage/sd_card_name.h"
#include "core/storage/system_commands.h"
#include "core/storage/target_identifier.h"
#include "core/storage/windows_disk.h"

namespace varnok {
namespace {

// Windows storage bus type codes.
constexpr std::string_view kUsbBusCode = "7";
constexpr std::string_view kSdBusCode = "12";
constexpr std::string_view kMmcBusCode = "13";

// Absent and whitespace-only text count alike, so a name made of spaces is replaced by the disk
// number in the display name.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_whitespace(*text).empty();
}

// The listing's rules, each of which leaves a disk out.
enum class LeftOut { SystemDrive, SystemFlag, BootFlag, NoSize, ZeroSize };

// The flags count only while the system disk's number is unknown. With system_disk = 0, disk 1 is
// kept even if Windows flags it as boot disk; with no number, the same disk yields BootFlag. The
// size checks come last, so a system disk without a size is still reported as the system disk. A
// nullopt answer guarantees a size that is present and not zero.
std::optional<LeftOut> rule_leaving_out(const WindowsDisk& disk,
                                        std::optional<std::uint32_t> system_disk) {
  if (system_disk) {
    if (disk.number == *system_disk)
      return LeftOut::SystemDrive;
  } else if (disk.is_system.value_or(false)) {
    return LeftOut::SystemFlag;
  } else if (disk.is_boot.value_or(false)) {
    return LeftOut::BootFlag;
  }
  if (!disk.size)
    return LeftOut::NoSize;
  if (*disk.size == 0)
    return LeftOut::ZeroSize;
  return std::nullopt;
}

std::string left_out_reason(LeftOut rule, const WindowsDisk& disk, DiskDrives& drives) {
  switch (rule) {
    case LeftOut::SystemDrive:
      return "the running system runs from it (it holds the system drive)";
    case LeftOut::SystemFlag:
      return "the running system runs from it (Windows marks it as the system disk, and the "
             "system drive's own disk was not found)";
    case LeftOut::BootFlag:
      return "Windows starts from it (it is marked as the boot disk, and the system drive's own "
             "disk was not found)";
    case LeftOut::NoSize:
      return "it reports no size";
    // Leaves the switch because the wording for a zero size depends on the drive's medium; the
    // other rules are answered without asking the drive.
    case LeftOut::ZeroSize:
      break;
  }
  if (drives.medium(disk.number).state == MediumState::NoMedium)
    return "it holds no medium: a card reader or slot without a card";
  return "its size is 0";
}

// What the two listing scripts said.
struct WindowsDiskListing {
  std::vector<WindowsDisk> disks;
  std::optional<std::uint32_t> system_disk;
};

Result<WindowsDiskListing> read_windows_disks(CommandRunner& runner) {
  Result<std::string> listing = run_powershell(runner, std::string(kDiskListingScript));
  if (!listing)
    return fail(std::move(listing.error()));
  // A listing that printed nothing or null parses to zero rows, so it gives an empty result and
  // not an error.
  Result<std::vector<WindowsDisk>> disks = parse_json_rows<WindowsDisk>(*listing);
  if (!disks)
    return fail(std::move(disks.error()));
  Result<std::optional<std::uint32_t>> system_disk = find_system_disk_number(runner);
  if (!system_disk)
    return fail(std::move(system_disk.error()));
  return WindowsDiskListing{std::move(*disks), *system_disk};
}

// A read-only disk 2 on the USB bus that has no name reads "Disk 2 [USB] [read-only]", followed by
// its path in parentheses.
std::string display_name(const WindowsDisk& disk, const std::string& path) {
  std::string name =
      is_blank(disk.friendly_name) ? "Disk " + std::to_string(disk.number) : *disk.friendly_name;
  if (!is_blank(disk.bus_type))
    name += " [" + *disk.bus_type + "]";
  if (disk.is_read_only.value_or(false))
    name += " [read-only]";
  return name + " (" + path + ")";
}

// Cards and sticks; SATA, NVMe, SAS and RAID disks are built into the machine.
bool is_removable_bus(const std::optional<std::string>& bus_type) {
  const std::string bus = ascii_lower(trim_whitespace(bus_type.value_or("")));
  for (std::string_view removable : {"usb", "sd", "secure digital", "mmc"}) {
    if (bus == removable)
      return true;
  }
  // The bus may arrive as a name or as its number, so both forms are matched. An absent bus type
  // became empty text above, matches neither and counts as not removable.
  return bus == kUsbBusCode || bus == kSdBusCode || bus == kMmcBusCode;
}

}  // namespace

StorageKind classify_storage_kind(const std::optional<std::string>& bus_type,
                                  const std::optional<std::string>& friendly_name) {
  const std::string bus = ascii_lower(trim_whitespace(bus_type.value_or("")));
  if (bus == "secure digital" || bus == "sd" || bus == kSdBusCode)
    return StorageKind::SdCard;
  if (bus == "mmc" || bus == kMmcBusCode)
    return StorageKind::MmcCard;
  // The name is tested after the card buses but before plain USB. A reader on bus "USB" named
  // "SDXC Card" therefore becomes LikelySdCard; with the USB test first it would end as
  // UsbStorage.
  if (name_suggests_sd_card(friendly_name.value_or("")))
    return StorageKind::LikelySdCard;
  if (bus == "usb" || bus == kUsbBusCode)
    return StorageKind::UsbStorage;
  return StorageKind::OtherStorage;
}

// An error means the script could not be run to success; an empty optional inside a success means
// it ran but printed no number. Callers must keep the two apart, since only the second falls back
// to the disk flags.
Result<std::optional<std::uint32_t>> find_system_disk_number(CommandRunner& runner) {
  Result<std::string> output = run_powershell(runner, std::string(kSystemDiskScript));
  if (!output)
    return fail(std::move(output.error()));
  // Anything but a plain number means Windows named no system disk; the disk flags decide then.
  return parse_decimal_u32(trim_whitespace(*output));
}

Result<std::vector<FlashTarget>> enumerate_flash_targets(CommandRunner& runner,
                                                         DiskDrives& drives) {
  const Result<WindowsDiskListing> listing = read_windows_disks(runner);
  if (!listing)
    return fail(listing.error());
  std::vector<FlashTarget> targets;
  for (const WindowsDisk& disk : listing->disks) {
    // Disks that pass have a non-zero size, which the unchecked dereferences of disk.size below
    // rely on.
    if (rule_leaving_out(disk, listing->system_disk))
      continue;
    std::string device = target_device_for_disk(disk.number);
    // The path must be derived before device is moved into the target. One disk whose path cannot
    // be formed fails the whole listing.
    Result<std::string> path = physical_drive_path(device);
    if (!path)
      return fail(std::move(path.error()));
    targets.push_back(FlashTarget{
        .device = std::move(device),
        .display_name = display_name(disk, *path),
        .size_bytes = *disk.size,
        .storage_kind = classify_storage_kind(disk.bus_type, disk.friendly_name),
        .identity = windows_disk_identity(trim_whitespace(disk.unique_id.value_or("")),
                                          trim_whitespace(disk.serial_number.value_or("")),
                                          disk.location_path.value_or(""), *disk.size,
                                          drives.medium(disk.number).count()),
        .removable = is_removable_bus(disk.bus_type),
    });
  }
  return targets;
}

Result<std::vector<DiskExclusion>> excluded_windows_disks(CommandRunner& runner,
                                                          DiskDrives& drives) {
  const Result<WindowsDiskListing> listing = read_windows_disks(runner);
  if (!listing)
    return fail(listing.error());
  std::vector<DiskExclusion> excluded;
  std::set<std::uint32_t> listed;
  for (const WindowsDisk& disk : listing->disks) {
    // Recorded before the rule is tested, because a flashable disk counts as listed too; otherwise
    // the loop below would report it as one that Windows does not show.
    listed.insert(disk.number);
    if (const std::optional<LeftOut> rule = rule_leaving_out(disk, listing->system_disk))
      excluded.push_back(
          {target_device_for_disk(disk.number), left_out_reason(*rule, disk, drives)});
  }
  // Adds the drives that the listing lacks: with disks 0 and 1 listed and drives 0, 1 and 3
  // present, only 3 is appended, after the disks dropped by a rule.
  for (const std::uint32_t number : drives.disk_numbers()) {
    if (!listed.contains(number))
      excluded.push_back({target_device_for_disk(number),
                          "Windows' disk listing (Get-Disk) does not show it, so it is never "
                          "offered (a disk of a storage pool, for one)"});
  }
  return excluded;
}

}  // namespace varnok
