#include "platform/linux/linux_disk_listing.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/app/utf8.h"
#include "core/storage/disk_identity.h"
#include "core/storage/sd_card_name.h"

namespace varnok {
namespace {

constexpr std::uint64_t kSectorBytes = 512;

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty())
      components.push_back(piece);
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lower case, split at every character that is not an ASCII letter or digit.
std::string trimmed(std::string_view text) {
  return std::string(trim_whitespace(text));
}

// The name the disk gives itself: vendor and model of a SCSI/USB disk, the card name of an
// MMC/SD card.
std::string product_name(const SysfsDisk& disk) {
  const std::string vendor = trimmed(disk.vendor);
  const std::string model = trimmed(disk.model);
  std::string name = vendor;
  if (!vendor.empty() && !model.empty())
    name += " ";
  name += model;
  if (name.empty())
    name = trimmed(disk.card_name);
  return name;
}

bool is_sd_card_type(const SysfsDisk& disk) {
  return trimmed(disk.card_type) == "SD";
}

// "mmcblk0boot0", "mmcblk0boot1", "mmcblk0rpmb": the eMMC's firmware areas by the names the MMC
// driver gives them.
bool has_hardware_area_name(std::string_view name) {
  if (!name.starts_with("mmcblk"))
    return false;
  name.remove_prefix(6);
  const std::size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos)
    return false;
  name.remove_prefix(digits);
  return name == "rpmb" || (name.starts_with("boot") && is_digits(name.substr(4)));
}

// An entry of /sys/block whose device folder sits inside another disk's folder
// (.../block/mmcblk0/mmcblk0boot0) is a part of that disk, whatever its name.
bool is_nested_in_another_disk(std::string_view device_path) {
  const std::vector<std::string_view> components = path_components(device_path);
  const auto block = std::find(components.rbegin(), components.rend(), "block");
  return block != components.rend() && std::distance(components.rbegin(), block) >= 2;
}

std::string_view bus_label(const SysfsDisk& disk) {
  switch (disk_transport(disk.device_path)) {
    case DiskTransport::Usb:
      return "USB";
    case DiskTransport::Mmc:
      return is_sd_card_type(disk) ? "SD" : "MMC";
    case DiskTransport::Nvme:
      return "NVMe";
    case DiskTransport::Sata:
      return "SATA";
    case DiskTransport::Other:
      break;
  }
  return "";
}

}  // namespace

DiskTransport disk_transport(std::string_view device_path) {
  bool mmc = false, usb = false, nvme = false, sata = false;
  for (std::string_view component : path_components(device_path)) {
    mmc = mmc || component == "mmc_host";
    usb = usb || (component.starts_with("usb") && is_digits(component.substr(3)));
    nvme = nvme || component.starts_with("nvme");
    sata = sata || (component.starts_with("ata") && is_digits(component.substr(3)));
  }
  // The innermost bus names the disk: an MMC host behind a USB bridge still holds a card, and a
  // USB enclosure holds a disk whatever controller sits in it.
  if (mmc)
    return DiskTransport::Mmc;
  if (usb)
    return DiskTransport::Usb;
  if (nvme)
    return DiskTransport::Nvme;
  if (sata)
    return DiskTransport::Sata;
  return DiskTransport::Other;
}

BlockDeviceClass block_device_class(const SysfsDisk& disk) {
  if (has_hardware_area_name(disk.name) || is_nested_in_another_disk(disk.device_path))
    return BlockDeviceClass::HardwareArea;
  // Loop, RAM, zram, device-mapper and RAID devices; NVMe namespaces with native multipath also
  // sit below /devices/virtual, but in their subsystem's folder, not in "block".
  const bool is_virtual = disk.device_path.find("/devices/virtual/block/") != std::string::npos;
  if (is_virtual)
    return disk.name.starts_with("loop") ? BlockDeviceClass::Loop : BlockDeviceClass::Virtual;
  // SCSI peripheral type 5 is a CD/DVD drive.
  if (disk_transport(disk.device_path) != DiskTransport::Mmc && trimmed(disk.card_type) == "5")
    return BlockDeviceClass::Optical;
  return BlockDeviceClass::Disk;
}

StorageKind classify_linux_storage_kind(const SysfsDisk& disk) {
  const DiskTransport transport = disk_transport(disk.device_path);
  if (transport == DiskTransport::Mmc)
    return is_sd_card_type(disk) ? StorageKind::SdCard : StorageKind::MmcCard;
  if (name_suggests_sd_card(product_name(disk)))
    return StorageKind::LikelySdCard;
  if (transport == DiskTransport::Usb)
    return StorageKind::UsbStorage;
  return StorageKind::OtherStorage;
}

bool is_hot_pluggable(const SysfsDisk& disk) {
  const DiskTransport transport = disk_transport(disk.device_path);
  // An MMC host also drives the board's own eMMC, which says "MMC"; only a card says "SD".
  if (transport == DiskTransport::Mmc)
    return is_sd_card_type(disk);
  return disk.removable || transport == DiskTransport::Usb;
}

std::string linux_disk_display_name(const SysfsDisk& disk) {
  std::string name = product_name(disk);
  if (name.empty())
    name = "Disk " + disk.name;
  const std::string_view bus = bus_label(disk);
  if (!bus.empty())
    name += " [" + std::string(bus) + "]";
  if (disk.read_only)
    name += " [read-only]";
  name += " (/dev/" + disk.name + ")";
  return name;
}

FlashTarget linux_flash_target(const SysfsDisk& disk) {
  const std::uint64_t size = disk.size_sectors * kSectorBytes;
  std::string identity = disk.disk_sequence
                             ? sequence_disk_identity(*disk.disk_sequence, size)
                             : fallback_disk_identity(disk.device_number, size, disk.medium_serial);
  // Loop devices are offered only to tests, which stand them in for cards.
  const bool removable =
      block_device_class(disk) == BlockDeviceClass::Loop || is_hot_pluggable(disk);
  return FlashTarget{disk.name,
                     linux_disk_display_name(disk),
                     size,
                     classify_linux_storage_kind(disk),
                     std::move(identity),
                     removable};
}

namespace {

std::string_view transport_name(DiskTransport transport) {
  switch (transport) {
    case DiskTransport::Nvme:
      return "an NVMe";
    case DiskTransport::Sata:
      return "a SATA";
    default:
      return "a";
  }
}

std::string virtual_device_reason(std::string_view name) {
  if (name.starts_with("ram") || name.starts_with("zram"))
    return "a RAM disk, not a card";
  if (name.starts_with("dm-"))
    return "a device-mapper volume (LVM or encryption) built on other disks, not a card";
  if (name.starts_with("md"))
    return "a software RAID built on other disks, not a card";
  return "a virtual device, not a card";
}

std::string system_disk_reason(const SysfsDisk& disk, const TargetSelection& selection) {
  const auto use = selection.system_uses.find(disk.name);
  if (use == selection.system_uses.end())
    return "the running system uses it";
  if (use->second == "swap")
    return "the running system swaps to it";
  return "the running system runs from it (mounted on " + use->second + ")";
}

std::optional<std::string> fixed_disk_reason(const SysfsDisk& disk,
                                             const TargetSelection& selection) {
  if (selection.list_all_disks && selection.system_disk_known)
    return std::nullopt;
  const DiskTransport transport = disk_transport(disk.device_path);
  std::string reason = transport == DiskTransport::Mmc
                           ? "an eMMC soldered to the board, not a card"
                           : std::string(transport_name(transport)) + " fixed internal disk";
  if (!selection.list_all_disks)
    return reason + "; offered with --all-disks";
  return reason +
         "; not offered even with --all-disks, since the disk the system runs from is "
         "not known";
}

}  // namespace

std::optional<std::string> why_not_offered(const SysfsDisk& disk,
                                           const TargetSelection& selection) {
  if (selection.system_disks.contains(disk.name))
    return system_disk_reason(disk, selection);
  switch (block_device_class(disk)) {
    case BlockDeviceClass::HardwareArea:
      return "hidden by the rule for eMMC firmware areas: a boot or RPMB area is part of another "
             "disk, never a disk of its own";
    case BlockDeviceClass::Loop:
      if (selection.list_loop_devices)
        break;
      return "a loop device; listed only when VARNOK_LIST_LOOP_DEVICES is set";
    case BlockDeviceClass::Virtual:
      return virtual_device_reason(disk.name);
    case BlockDeviceClass::Optical:
      return "an optical drive";
    case BlockDeviceClass::Disk:
      break;
  }
  if (disk.size_sectors == 0)
    return disk.removable ? "no medium in the drive" : "its size is 0";
  // A size whose byte count does not fit is no size the kernel could have meant.
  if (disk.size_sectors > std::numeric_limits<std::uint64_t>::max() / kSectorBytes)
    return "its size is larger than any disk can be";
  if (block_device_class(disk) == BlockDeviceClass::Loop || is_hot_pluggable(disk))
    return std::nullopt;
  return fixed_disk_reason(disk, selection);
}

std::vector<FlashTarget> select_flash_targets(const std::vector<SysfsDisk>& disks,
                                              const TargetSelection& selection) {
  std::vector<const SysfsDisk*> chosen;
  for (const SysfsDisk& disk : disks) {
    if (!why_not_offered(disk, selection))
      chosen.push_back(&disk);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const SysfsDisk* a, const SysfsDisk* b) { return a->name < b->name; });
  std::vector<FlashTarget> targets;
  for (const SysfsDisk* disk : chosen)
    targets.push_back(linux_flash_target(*disk));
  return targets;
}

}  // namespace varnok
