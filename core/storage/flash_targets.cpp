#include "core/storage/flash_targets.h"

#include <array>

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

bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_whitespace(*text).empty();
}

bool is_excluded_as_system(const WindowsDisk& disk, std::optional<std::uint32_t> system_disk) {
  if (system_disk)
    return disk.number == *system_disk;
  return disk.is_system.value_or(false) || disk.is_boot.value_or(false);
}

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
  if (name_suggests_sd_card(friendly_name.value_or("")))
    return StorageKind::LikelySdCard;
  if (bus == "usb" || bus == kUsbBusCode)
    return StorageKind::UsbStorage;
  return StorageKind::OtherStorage;
}

Result<std::optional<std::uint32_t>> find_system_disk_number(CommandRunner& runner) {
  Result<std::string> output = run_powershell(runner, std::string(kSystemDiskScript));
  if (!output)
    return fail(std::move(output.error()));
  // Anything but a plain number means Windows named no system disk; the disk flags decide then.
  return parse_decimal_u32(trim_whitespace(*output));
}

Result<std::vector<FlashTarget>> enumerate_flash_targets(CommandRunner& runner) {
  Result<std::string> listing = run_powershell(runner, std::string(kDiskListingScript));
  if (!listing)
    return fail(std::move(listing.error()));
  Result<std::vector<WindowsDisk>> disks = parse_json_rows<WindowsDisk>(*listing);
  if (!disks)
    return fail(std::move(disks.error()));
  Result<std::optional<std::uint32_t>> system_disk = find_system_disk_number(runner);
  if (!system_disk)
    return fail(std::move(system_disk.error()));

  std::vector<FlashTarget> targets;
  for (const WindowsDisk& disk : *disks) {
    if (is_excluded_as_system(disk, *system_disk) || disk.size.value_or(0) == 0)
      continue;
    std::string device = target_device_for_disk(disk.number);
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
                                          disk.location_path.value_or(""), *disk.size),
        .removable = is_removable_bus(disk.bus_type),
    });
  }
  return targets;
}

}  // namespace varnok
