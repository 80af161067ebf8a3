/*
 * Reads the kernel's text attributes below a sysfs root and turns them into lists of disks,
 * partitions, loops and holders, or into answers about one device. Whole disks are found by kernel
 * name under block/, while device numbers go through the dev/block links, whose resolved folder
 * tells a partition from its disk. Nothing is cached, so two calls can see different states when a
 * card is pulled in between. Attributes that cannot be read become empty text, zero, false or
 * nullopt instead of errors.
 */
#include "platform/linux/linux_sysfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <system_error>

#include "platform/linux/linux_text_file.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Device-mapper, RAID and loop devices can stack; real stacks are a few levels deep.
constexpr int kMaxStackDepth = 8;

// A missing attribute and an empty one look the same to the caller, which suits fields where both
// mean "not reported".
std::string text_or_empty(const fs::path& path) {
  return read_text_file(path).value_or("");
}

// The whole text has to be one number that fits T: "2048" is read, while "", "12 kB" or a value
// too large for T gives nullopt.
template <typename T>
std::optional<T> read_number(const fs::path& path) {
  const std::optional<std::string> text = read_text_file(path);
  if (!text)
    return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return value;
}

std::optional<DeviceNumber> device_number_at(const fs::path& path) {
  const std::optional<std::string> text = read_text_file(path);
  DeviceNumber number;
  if (!text || !parse_device_number(*text, number))
    return std::nullopt;
  return number;
}

// A folder that is missing or cannot be opened gives an empty list, and an error midway ends the
// walk with what was found so far. The order is whatever the file system returns, so callers must
// not rely on it.
std::vector<fs::path> directory_entries(const fs::path& directory) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

}  // namespace

std::vector<SysfsDisk> Sysfs::disks() const {
  std::vector<SysfsDisk> disks;
  for (const fs::path& entry : directory_entries(root_ / "block")) {
    std::error_code error;
    // Resolves the link in block/ to the device's real folder; an entry that vanished since the
    // listing is skipped.
    const fs::path device = fs::canonical(entry, error);
    if (error)
      continue;
    SysfsDisk disk;
    disk.name = entry.filename().string();
    disk.device_path = device.string();
    disk.size_sectors = read_number<std::uint64_t>(entry / "size").value_or(0);
    disk.read_only = text_or_empty(entry / "ro") == "1";
    disk.vendor = text_or_empty(entry / "device" / "vendor");
    disk.model = text_or_empty(entry / "device" / "model");
    disk.card_type = text_or_empty(entry / "device" / "type");
    disk.card_name = text_or_empty(entry / "device" / "name");
    disk.removable = text_or_empty(entry / "removable") == "1";
    disk.disk_sequence = read_number<std::uint64_t>(entry / "diskseq");
    disk.device_number = text_or_empty(entry / "dev");
    // The medium's own serial where the bus reports one: an MMC/SD card's CID, a disk's WWID.
    for (const char* serial : {"cid", "serial", "wwid"}) {
      // The first attribute with any text wins, in the order of the list, so a card with a cid is
      // never identified by its serial.
      if (disk.medium_serial.empty())
        disk.medium_serial = text_or_empty(entry / "device" / serial);
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::set<std::string> Sysfs::whole_disks_of(DeviceNumber device) const {
  std::set<std::string> disks;
  collect_whole_disks(device, 0, disks);
  return disks;
}

// Walks down from a device to the disks at the bottom of its stack, adding only those to the set.
// For a dm-0 over sda2 and sdb1 it recurses into both partitions and ends with sda and sdb,
// without dm-0. A branch deeper than kMaxStackDepth adds nothing, which also ends the recursion.
void Sysfs::collect_whole_disks(DeviceNumber device, int depth,
                                std::set<std::string>& disks) const {
  if (depth > kMaxStackDepth)
    return;
  std::error_code error;
  const fs::path link =
      root_ / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor));
  fs::path node = fs::canonical(link, error);
  if (error)
    return;
  // A partition's folder lies inside its disk's folder, and slaves and loop are looked up on the
  // disk, so step up first.
  if (fs::exists(node / "partition"))
    node = node.parent_path();
  const std::string name = node.filename().string();

  bool stacked = false;
  for (const fs::path& slave : directory_entries(node / "slaves")) {
    if (const auto number = device_number_at(slave / "dev")) {
      collect_whole_disks(*number, depth + 1, disks);
      stacked = true;
    }
  }
  if (const auto backing = read_text_file(node / "loop" / "backing_file")) {
    struct stat info {};
    if (::stat(backing->c_str(), &info) == 0) {
      // A loop over a device node continues with that device (st_rdev); a loop over an image file
      // continues with the device of the file system holding the file (st_dev).
      const dev_t holder = S_ISBLK(info.st_mode) ? info.st_rdev : info.st_dev;
      collect_whole_disks({::major(holder), ::minor(holder)}, depth + 1, disks);
      stacked = true;
    }
  }
  if (!stacked)
    disks.insert(name);
}

std::vector<Sysfs::Partition> Sysfs::partitions(const std::string& disk_name) const {
  std::vector<Partition> found;
  for (const fs::path& entry : directory_entries(root_ / "block" / disk_name)) {
    // Only partition folders have a "partition" attribute, so siblings such as queue or holders
    // drop out here.
    const auto number = read_number<std::uint32_t>(entry / "partition");
    const auto device = device_number_at(entry / "dev");
    if (!number || !device)
      continue;
    // sysfs counts start and size in units of 512 bytes, whatever the disk's logical block size.
    found.push_back({entry.filename().string(), *number,
                     read_number<std::uint64_t>(entry / "start").value_or(0),
                     read_number<std::uint64_t>(entry / "size").value_or(0), *device});
  }
  return found;
}

std::vector<std::string> Sysfs::loops_backed_by(DeviceNumber backing) const {
  std::vector<std::string> loops;
  for (const fs::path& entry : directory_entries(root_ / "block")) {
    const std::string name = entry.filename().string();
    // A loop over a file yields nullopt, which never equals a device number, so it is not listed.
    if (name.starts_with("loop") && loop_backing_device(name) == backing)
      loops.push_back(name);
  }
  return loops;
}

std::optional<DeviceNumber> Sysfs::loop_backing_device(const std::string& loop) const {
  const std::optional<std::string> backing =
      read_text_file(root_ / "block" / loop / "loop" / "backing_file");
  if (!backing)
    return std::nullopt;
  struct stat info {};
  // The kernel appends " (deleted)" to the path of a removed backing file. That path is not
  // followed, but the loop driver below may still name the device.
  const bool reachable = !backing->ends_with(" (deleted)") && ::stat(backing->c_str(), &info) == 0;
  // A loop over an ordinary file, as most are: that file is what it reads.
  if (reachable && !S_ISBLK(info.st_mode))
    return std::nullopt;
  // The driver knows the device it reads; the path is only the name it was set up by, and may
  // lead elsewhere by now.
  if (loop_driver_) {
    if (const std::optional<DeviceNumber> device = loop_driver_(loop))
      return device;
  }
  if (!reachable)
    return std::nullopt;
  // Reached only when stat succeeded on a block device node, so info is filled in and st_rdev is
  // meaningful.
  return DeviceNumber{::major(info.st_rdev), ::minor(info.st_rdev)};
}

std::vector<Sysfs::Holder> Sysfs::holders(const std::string& disk_name) const {
  std::vector<Holder> found;
  std::vector<std::string> parts = {disk_name};
  for (const Partition& partition : partitions(disk_name))
    parts.push_back(partition.name);
  for (const std::string& part : parts) {
    // Partitions have no entry of their own directly under block/; their holders folder is nested
    // in the disk's.
    const fs::path folder =
        part == disk_name ? root_ / "block" / disk_name : root_ / "block" / disk_name / part;
    for (const fs::path& holder : directory_entries(folder / "holders"))
      found.push_back({part, holder.filename().string()});
  }
  return found;
}

std::optional<fs::path> Sysfs::device_folder(DeviceNumber device) const {
  std::error_code error;
  fs::path node = fs::canonical(
      root_ / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor)),
      error);
  if (error)
    return std::nullopt;
  return node;
}

std::optional<std::string> Sysfs::block_name(DeviceNumber device) const {
  const std::optional<fs::path> folder = device_folder(device);
  if (!folder)
    return std::nullopt;
  return folder->filename().string();
}

// For 8:17 the folder typically ends in sdb/sdb1 and contains "partition", so the parent's name,
// sdb, is returned; a whole disk returns its own name.
std::optional<std::string> Sysfs::disk_of(DeviceNumber device) const {
  const std::optional<fs::path> folder = device_folder(device);
  if (!folder)
    return std::nullopt;
  if (fs::exists(*folder / "partition"))
    return folder->parent_path().filename().string();
  return folder->filename().string();
}

// class/block lists disks and partitions side by side, so both "sdb" and "sdb1" work here, unlike
// under block/.
std::optional<DeviceNumber> Sysfs::device_number(const std::string& block_name) const {
  return device_number_at(root_ / "class" / "block" / block_name / "dev");
}

// A disk whose attribute cannot be read counts as writable.
bool Sysfs::is_read_only(const std::string& disk_name) const {
  return text_or_empty(root_ / "block" / disk_name / "ro") == "1";
}

// Meaningful only for a disk already known to be read-only: a writable card also has force_ro at 0
// and would get true here.
std::optional<bool> Sysfs::mmc_card_reports_read_only(const std::string& disk_name) const {
  const std::optional<std::string> forced =
      read_text_file(root_ / "block" / disk_name / "force_ro");
  if (forced == "0")
    return true;
  if (forced == "1")
    return false;
  return std::nullopt;
}

}  // namespace varnok
