#include "platform/linux/linux_storage_backend.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/app/environment_lookup.h"
#include "core/storage/disk_identity.h"
#include "platform/linux/card_writer_install.h"
#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_card_lock.h"
#include "platform/linux/linux_device_names.h"
#include "platform/linux/linux_disk_listing.h"
#include "platform/linux/linux_disk_wipe.h"
#include "platform/linux/linux_fat_partition.h"
#include "platform/linux/linux_loop_device.h"
#include "platform/linux/linux_mounts.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSectorBytes = 512;

LinuxSystemView with_defaults(LinuxSystemView view) {
  if (!view.environment)
    view.environment = process_environment;
  if (!view.sleep)
    view.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!view.rescan)
    view.rescan = [](const fs::path& path) { return rescan_partition_table(path); };
  return view;
}

std::optional<DeviceNumber> block_device_number_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
    return std::nullopt;
  return DeviceNumber{::major(info.st_rdev), ::minor(info.st_rdev)};
}

// Whether `path` lies in the folder `folder` or is that folder.
bool lies_within(const std::string& path, const std::string& folder) {
  return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// A disk unplugged since the listing, or a reader whose card was taken out: nothing to rescan.
bool is_gone(const AppError& error) {
  const IoError* io = error.io_error();
  const int code = io != nullptr ? io->os_code().value_or(0) : 0;
  return code == ENOENT || code == ENXIO || code == ENODEV || code == ENOMEDIUM;
}

bool kernel_lacks_driver(const AppError& error) {
  const IoError* io = error.io_error();
  return io && io->os_code() == ENODEV;
}

bool is_fat(const std::string& fs_type) {
  return fs_type == "vfat" || fs_type == "msdos";
}

AppError partition_not_mounted(const PartitionId& partition) {
  return AppError::invalid_input("partition `" + partition.text + "` is not mounted");
}

// Lets go of the loop devices this program set up over the disk; the kernel postpones the
// release of one still in use until its last user is gone.
void release_partition_loops(const Sysfs& sysfs, const std::string& disk_name,
                             const fs::path& sys_root) {
  for (const std::string& loop : sysfs.loops_backed_by(linux_raw_device_path(disk_name))) {
    if (read_text_file(sys_root / "block" / loop / "loop" / "autoclear") != "1")
      continue;
    UniqueFd fd(::open(linux_raw_device_path(loop).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid())
      ::ioctl(fd.get(), LOOP_CLR_FD, 0);
  }
}

}  // namespace

LinuxStorageBackend::LinuxStorageBackend(LinuxSystemView view,
                                         std::shared_ptr<UserSpaceFatVolumes> user_space_fat)
    : view_(with_defaults(std::move(view))),
      sysfs_(view_.sys_root),
      user_space_fat_(std::move(user_space_fat)) {}

Result<std::vector<FlashTarget>> LinuxStorageBackend::enumerate_flash_targets() {
  const Result<TargetSelection> selection = target_selection();
  if (!selection)
    return fail(selection.error());
  std::vector<FlashTarget> targets = select_flash_targets(sysfs_.disks(), *selection);
  if (view_.admit_target)
    std::erase_if(targets, [this](const FlashTarget& t) { return !view_.admit_target(t); });
  return targets;
}

Result<std::vector<DiskExclusion>> LinuxStorageBackend::excluded_disks() {
  const Result<TargetSelection> selection = target_selection();
  if (!selection)
    return fail(selection.error());
  std::vector<DiskExclusion> excluded;
  for (const SysfsDisk& disk : sysfs_.disks()) {
    if (std::optional<std::string> reason = why_not_offered(disk, *selection))
      excluded.push_back({disk.name, std::move(*reason)});
  }
  return excluded;
}

Result<TargetSelection> LinuxStorageBackend::target_selection() const {
  Result<SystemDisks> system = system_disks();
  if (!system)
    return fail(system.error());
  TargetSelection selection;
  selection.system_disks = std::move(system->names);
  selection.system_uses = std::move(system->uses);
  selection.system_disk_known = system->root_found;
  selection.list_all_disks =
      view_.list_all_disks || view_.environment(kListAllDisksVariable).has_value();
  selection.list_loop_devices = view_.environment(kListLoopDevicesVariable).has_value();
  return selection;
}

Result<LinuxStorageBackend::SystemDisks> LinuxStorageBackend::system_disks() const {
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  SystemDisks system;
  for (const MountEntry& mount : system_mounts(*mounts)) {
    if (const std::optional<DeviceNumber> device = device_of_mount(mount)) {
      std::set<std::string> disks = sysfs_.whole_disks_of(*device);
      system.root_found = system.root_found || (mount.mount_point == "/" && !disks.empty());
      // "/" says most about a disk that also holds other mounts of the system.
      for (const std::string& disk : disks) {
        if (mount.mount_point == "/")
          system.uses.insert_or_assign(disk, mount.mount_point);
        else
          system.uses.emplace(disk, mount.mount_point);
      }
      system.names.merge(disks);
    }
  }
  // A machine without swap support has no such file: no swap to keep.
  for (const SwapEntry& swap : parse_swaps(read_text_file(view_.swaps).value_or(""))) {
    if (const std::optional<DeviceNumber> device = device_of_swap(swap, *mounts)) {
      std::set<std::string> disks = sysfs_.whole_disks_of(*device);
      for (const std::string& disk : disks)
        system.uses.emplace(disk, "swap");
      system.names.merge(disks);
    }
  }
  return system;
}

std::optional<DeviceNumber> LinuxStorageBackend::device_of_node(const std::string& node) const {
  // By its kernel name first; links such as /dev/mapper/vg-root only resolve on the device.
  if (const auto number = sysfs_.device_number(fs::path(node).filename().string()))
    return number;
  return block_device_number_of(
      (view_.dev_root / fs::path(node).lexically_relative("/dev")).string());
}

std::optional<DeviceNumber> LinuxStorageBackend::device_of_mount(const MountEntry& mount) const {
  if (mount.device.major != 0)
    return mount.device;
  // btrfs and friends show an anonymous number; their source names the real device.
  if (mount.source.starts_with("/dev/"))
    return device_of_node(mount.source);
  return std::nullopt;
}

std::optional<DeviceNumber> LinuxStorageBackend::device_of_swap(
    const SwapEntry& swap, const std::vector<MountEntry>& mounts) const {
  if (!swap.is_file)
    return device_of_node(swap.path);
  // A swap file lives on the file system of the last mount made over the deepest folder
  // holding it.
  const MountEntry* holder = nullptr;
  for (const MountEntry& mount : mounts) {
    if (lies_within(swap.path, mount.mount_point) &&
        (holder == nullptr || mount.mount_point.size() >= holder->mount_point.size())) {
      holder = &mount;
    }
  }
  return holder != nullptr ? device_of_mount(*holder) : std::nullopt;
}

Result<fs::path> LinuxStorageBackend::raw_device_path(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return fail(disk.error());
  return linux_raw_device_path(*disk);
}

LinuxStorageBackend::DiskDevices LinuxStorageBackend::devices_of_disk(
    const std::string& disk_name) const {
  DiskDevices found;
  std::vector<std::string> pending = {disk_name};
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!found.paths.insert(linux_raw_device_path(name).string()).second)
      continue;
    if (const auto number = sysfs_.device_number(name))
      found.numbers.insert(*number);
    for (const Sysfs::Partition& partition : sysfs_.partitions(name)) {
      found.numbers.insert(partition.device);
      found.paths.insert(linux_raw_device_path(partition.name).string());
    }
    for (std::string& loop : sysfs_.loops_backed_by(linux_raw_device_path(name)))
      pending.push_back(std::move(loop));
  }
  return found;
}

Status LinuxStorageBackend::unmount_disk(const std::string& disk_name) const {
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  const DiskDevices devices = devices_of_disk(disk_name);
  const std::vector<MountEntry> on_disk =
      mounts_of_devices(*mounts, devices.numbers, devices.paths);
  if (Status unmounted =
          unmount_disk_mounts(linux_raw_device_path(disk_name).string(), on_disk, *mounts);
      !unmounted) {
    return unmounted;
  }
  for (const MountEntry& mount : on_disk) {
    if (fs::path(mount.mount_point).parent_path() == view_.mount_base)
      ::rmdir(mount.mount_point.c_str());
  }
  release_partition_loops(sysfs_, disk_name, view_.sys_root);
  return {};
}

CleanStatus LinuxStorageBackend::clean_disk(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return clean_refused(disk.error());
  // Everything that can refuse the card is asked before the first change to it.
  if (Status writable = refuse_read_only(*disk, target_device); !writable)
    return clean_refused(writable.error());
  if (Status free = refuse_held_disk(*disk, target_device); !free)
    return clean_refused(free.error());
  if (Status free = refuse_exclusive_holders(*disk, target_device); !free)
    return clean_refused(free.error());
  if (Status unmounted = unmount_disk(*disk); !unmounted)
    return clean_refused(unmounted.error());
  const fs::path path = linux_raw_device_path(*disk);
  // Exclusive: fails while anything (a mount elsewhere, another program) still holds it, and
  // keeps every other exclusive opener out until the write and its verification are over. Kept
  // when the wipe fails, so that the capacity probe then also writes only under it.
  Result<UniqueFd> fd = open_pinned(*disk, O_RDWR | O_EXCL | O_CLOEXEC);
  if (!fd)
    return clean_refused(fd.error());
  const int held = fd->get();
  {
    std::lock_guard lock(targets_mutex_);
    targets_[*disk].hold = std::move(*fd);
  }
  if (Status wiped = wipe_disk_signatures(held, path); !wiped)
    return wipe_failed(wiped.error());
  const int error = reread_partition_table(held);
  if (error != 0 && error != EINVAL) {
    return wipe_failed(
        linux_os_error("cannot re-read the partition table of " + path.string(), error));
  }
  return {};
}

Result<UniqueFd> LinuxStorageBackend::open_pinned(const std::string& disk_name, int flags) const {
  const fs::path path = linux_raw_device_path(disk_name);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid() && errno == EBUSY && (flags & O_EXCL) != 0) {
    return fail(disk_in_use_error(
        path.string(),
        "the system or another program holds it (another flash of this card, a mount in another "
        "session, an unlocked encrypted volume, a RAID or LVM member, or a program that opened "
        "it exclusively)"));
  }
  if (!fd.valid())
    return fail(linux_disk_error("cannot open " + path.string(), errno));
  if (Status same = check_medium(fd.get(), pin_of(disk_name)); !same)
    return fail(same.error());
  return fd;
}

Status LinuxStorageBackend::refuse_read_only(const std::string& disk_name,
                                             std::string_view target_device) const {
  if (!sysfs_.is_read_only(disk_name)) {
    const Result<UniqueFd> fd = open_pinned(disk_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd)
      return fail(fd.error());
    if (!is_read_only_device(fd->get()))
      return {};
  }
  return fail(read_only_error(target_device, read_only_cause(disk_name)));
}

// The kernel's read-only flag is the same for a lock switch and for software (`blockdev
// --setro`); only the MMC driver's view and a SCSI reader's own answer tell them apart.
ReadOnlyCause LinuxStorageBackend::read_only_cause(const std::string& disk_name) const {
  std::optional<bool> reported = sysfs_.mmc_card_reports_read_only(disk_name);
  if (!reported) {
    const UniqueFd fd(
        ::open(linux_raw_device_path(disk_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.valid())
      reported = scsi_write_protect_flag(fd.get());
  }
  return reported.value_or(false) ? ReadOnlyCause::ReaderReportsWriteProtection
                                  : ReadOnlyCause::Unreported;
}

Status LinuxStorageBackend::refuse_exclusive_holders(const std::string& disk_name,
                                                     std::string_view target_device) const {
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  std::set<DeviceNumber> mounted_here;
  for (const MountEntry& mount : *mounts)
    mounted_here.insert(mount.device);
  // A mounted partition claims the disk too; then no other program can hold the whole disk.
  bool partition_mounted = false;
  std::vector<std::string> unclaimed;
  for (const Sysfs::Partition& partition : sysfs_.partitions(disk_name)) {
    if (mounted_here.contains(partition.device))
      partition_mounted = true;
    else
      unclaimed.push_back(partition.name);
  }
  const std::optional<DeviceNumber> disk_number = sysfs_.device_number(disk_name);
  if (!partition_mounted && !(disk_number && mounted_here.contains(*disk_number)))
    unclaimed.insert(unclaimed.begin(), disk_name);
  for (const std::string& name : unclaimed) {
    const fs::path node = linux_raw_device_path(name);
    // Read-only and let go at once: nothing is written and the claim lasts a moment.
    UniqueFd probe(::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
    if (!probe.valid() && errno == EBUSY) {
      return fail(AppError::invalid_input(
          "The SD card " + std::string(target_device) + " is in use: another program holds " +
          node.string() +
          " exclusively (a mount in another session, a disk tool, a virtual "
          "machine or another flasher); stop what uses it and try again."));
    }
  }
  return {};
}

Status LinuxStorageBackend::refuse_held_disk(const std::string& disk_name,
                                             std::string_view target_device) const {
  const std::string card = "The SD card " + std::string(target_device) + " is in use: ";
  const std::string advice = "; stop what uses it and try again.";
  if (const std::vector<Sysfs::Holder> holders = sysfs_.holders(disk_name); !holders.empty()) {
    return fail(AppError::invalid_input(card + "/dev/" + holders.front().holder +
                                        " is built on /dev/" + holders.front().held +
                                        " (a device mapper, RAID or cache device)" + advice));
  }
  const DiskDevices devices = devices_of_disk(disk_name);
  // Loop devices over a partition, and those over the disk that this program did not set up
  // (its own clear themselves once unmounted).
  std::vector<std::string> parts = {disk_name};
  for (const Sysfs::Partition& partition : sysfs_.partitions(disk_name))
    parts.push_back(partition.name);
  for (const std::string& part : parts) {
    for (const std::string& loop : sysfs_.loops_backed_by(linux_raw_device_path(part))) {
      const bool own = part == disk_name && read_text_file(view_.sys_root / "block" / loop /
                                                           "loop" / "autoclear") == "1";
      if (!own) {
        return fail(AppError::invalid_input(card + "the loop device /dev/" + loop + " reads /dev/" +
                                            part + advice));
      }
    }
  }
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  for (const SwapEntry& swap : parse_swaps(read_text_file(view_.swaps).value_or(""))) {
    const std::optional<DeviceNumber> device = device_of_swap(swap, *mounts);
    if (device && devices.numbers.contains(*device))
      return fail(AppError::invalid_input(card + "it holds the swap space " + swap.path + advice));
  }
  if (const std::optional<std::string> where = other_namespace_mount(
          devices, mounts_of_devices(*mounts, devices.numbers, devices.paths))) {
    return fail(AppError::invalid_input(card + "it is mounted in another session (" + *where + ")" +
                                        advice));
  }
  return {};
}

// Containers and sandboxes mount in namespaces of their own, where our unmount cannot reach. The
// copies that mount propagation made of our own mounts (in system services' namespaces) go with
// our unmount and hold nothing.
std::optional<std::string> LinuxStorageBackend::other_namespace_mount(
    const DiskDevices& devices, const std::vector<MountEntry>& ours) const {
  std::error_code error;
  const fs::path own_namespace = fs::read_symlink(view_.proc_root / "self" / "ns" / "mnt", error);
  if (error)
    return std::nullopt;
  std::set<fs::path> seen = {own_namespace};
  for (fs::directory_iterator it(view_.proc_root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code link_error;
    const fs::path mount_namespace = fs::read_symlink(it->path() / "ns" / "mnt", link_error);
    if (link_error || !seen.insert(mount_namespace).second)
      continue;
    const Result<std::vector<MountEntry>> mounts = read_mounts(it->path() / "mountinfo");
    if (!mounts)
      continue;
    for (const MountEntry& mount : mounts_of_devices(*mounts, devices.numbers, devices.paths)) {
      const bool goes_with_ours = std::any_of(ours.begin(), ours.end(), [&](const MountEntry& own) {
        return unmount_propagates_to(own, mount);
      });
      if (!goes_with_ours)
        return "process " + pid + ", " + mount.mount_point;
    }
  }
  return std::nullopt;
}

Status LinuxStorageBackend::check_nothing_mounted(const std::string& disk_name,
                                                  std::string_view target_device) const {
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  const DiskDevices devices = devices_of_disk(disk_name);
  const std::vector<MountEntry> mounted =
      mounts_of_devices(*mounts, devices.numbers, devices.paths);
  if (!mounted.empty()) {
    return fail(AppError::invalid_input("The SD card " + std::string(target_device) +
                                        " was mounted again at " + mounted.front().mount_point +
                                        "; unmount it before pulling it out."));
  }
  return {};
}

std::optional<MediumPin> LinuxStorageBackend::pin_of(const std::string& disk_name) const {
  std::lock_guard lock(targets_mutex_);
  const auto found = targets_.find(disk_name);
  return found != targets_.end() ? found->second.pin : std::nullopt;
}

std::string LinuxStorageBackend::physical_disk(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return std::string(target_device);
  // Loop devices over loop devices are possible; real chains are short.
  std::string name = *disk;
  for (int depth = 0; depth < 8; ++depth) {
    const std::optional<std::string> backing =
        read_text_file(view_.sys_root / "block" / name / "loop" / "backing_file");
    // A loop device over an ordinary file reads no disk of its own.
    const std::optional<DeviceNumber> device =
        backing && backing->starts_with("/dev/") ? device_of_node(*backing) : std::nullopt;
    const std::optional<std::string> next = device ? sysfs_.disk_of(*device) : std::nullopt;
    if (!next)
      break;
    name = *next;
  }
  return name;
}

void LinuxStorageBackend::pin_target(std::string_view target_device, const std::string& identity) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  const std::optional<std::uint64_t> sequence = identity_sequence(identity);
  if (!disk || !sequence)
    return;
  std::lock_guard lock(targets_mutex_);
  targets_[*disk].pin = MediumPin{std::string(target_device), *sequence};
}

namespace {

// The exclusive descriptor itself: closing it ends the hold.
class ExclusiveHold final : public TargetHold {
 public:
  explicit ExclusiveHold(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<TargetHold> LinuxStorageBackend::take_hold(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return nullptr;
  std::lock_guard lock(targets_mutex_);
  const auto found = targets_.find(*disk);
  if (found == targets_.end() || !found->second.hold.valid())
    return nullptr;
  return std::make_unique<ExclusiveHold>(std::move(found->second.hold));
}

void LinuxStorageBackend::forget_target(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return;
  std::lock_guard lock(targets_mutex_);
  targets_.erase(*disk);
}

Result<std::unique_ptr<CardLock>> LinuxStorageBackend::lock_card(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return fail(disk.error());
  // A loop device over a card and the card itself are one card under two names.
  return lock_whole_disk(linux_raw_device_path(physical_disk(target_device)), target_device,
                         view_.sleep);
}

void LinuxStorageBackend::guard_unmounted_disk(const std::string& disk_name) {
  std::lock_guard lock(targets_mutex_);
  const auto found = targets_.find(disk_name);
  if (found == targets_.end() || found->second.hold.valid())
    return;
  found->second.hold = UniqueFd(
      ::open(linux_raw_device_path(disk_name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
}

// The kernel reads a card's new partition table where the card is named: before its FAT
// partition is searched and when it is safely unmounted. Another disk is never touched, so its
// state cannot fail a card that was written and verified.
Status LinuxStorageBackend::rescan_disks() {
  return {};
}

Status LinuxStorageBackend::rescan_target(const std::string& disk_name) const {
  if (pin_of(disk_name)) {
    const Result<UniqueFd> fd = open_pinned(disk_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd && !is_gone(fd.error()))
      return fail(fd.error());
  }
  const Status rescanned = view_.rescan(linux_raw_device_path(disk_name));
  if (!rescanned && !is_gone(rescanned.error()))
    return rescanned;
  return {};
}

Result<PartitionId> LinuxStorageBackend::find_fat_partition(std::string_view target_device) {
  if (const Result<std::string> disk = parse_linux_target_device(target_device); disk) {
    if (Status rescanned = rescan_target(*disk); !rescanned)
      return fail(rescanned.error());
  }
  std::string disk_name;
  const Result<std::uint32_t> number = retry_fat_search(
      [&]() -> Result<std::uint32_t> {
        const Result<std::string> disk = parse_linux_target_device(target_device);
        if (!disk)
          return fail(disk.error());
        disk_name = *disk;
        const Result<std::vector<ProbedPartition>> partitions =
            probe_partitions(linux_raw_device_path(*disk), pin_of(*disk));
        if (!partitions)
          return fail(partitions.error());
        return single_fat_partition(*partitions);
      },
      view_.sleep);
  if (!number)
    return fail(number.error());
  return format_linux_partition_id({disk_name, *number});
}

std::optional<fs::path> LinuxStorageBackend::partition_node(
    const std::string& disk_name, const ProbedPartition& partition) const {
  for (const Sysfs::Partition& known : sysfs_.partitions(disk_name)) {
    // A node the kernel made from an older table would show other bytes.
    const bool same_extent = known.number == partition.number &&
                             known.start_sectors * kSectorBytes == partition.offset_bytes &&
                             known.size_sectors * kSectorBytes == partition.size_bytes;
    const fs::path node = linux_raw_device_path(known.name);
    if (same_extent && block_device_number_of(node.string()) == known.device)
      return node;
  }
  return std::nullopt;
}

Result<fs::path> LinuxStorageBackend::mount_partition(const PartitionId& partition) {
  const Result<LinuxPartitionRef> ref = parse_linux_partition_id(partition);
  if (!ref)
    return fail(ref.error());
  const Result<std::vector<ProbedPartition>> partitions =
      probe_partitions(linux_raw_device_path(ref->disk_name), pin_of(ref->disk_name));
  if (!partitions)
    return fail(partitions.error());
  const auto probed =
      std::find_if(partitions->begin(), partitions->end(),
                   [&](const ProbedPartition& p) { return p.number == ref->number; });
  if (probed == partitions->end() || probed->fs_type.empty())
    return fail(partition_not_mounted(partition));

  std::optional<PartitionLoop> loop;
  fs::path source;
  if (const std::optional<fs::path> node = partition_node(ref->disk_name, *probed)) {
    // Mounted already, for instance by the desktop: that folder serves.
    const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
    if (!mounts)
      return fail(mounts.error());
    const auto device = block_device_number_of(node->string());
    for (const MountEntry& mount : *mounts) {
      if (device && mount.device == *device)
        return fs::path(mount.mount_point);
    }
    source = *node;
  } else {
    Result<PartitionLoop> attached =
        PartitionLoop::attach(linux_raw_device_path(ref->disk_name), probed->offset_bytes,
                              probed->size_bytes, pin_of(ref->disk_name));
    if (!attached)
      return fail(attached.error());
    loop.emplace(std::move(*attached));
    source = loop->path();
  }

  Result<fs::path> folder = make_private_mount_dir(view_.mount_base);
  if (!folder)
    return fail(folder.error());
  if (Status mounted = mount_filesystem(source, *folder, probed->fs_type); !mounted) {
    if (user_space_fat_ && is_fat(probed->fs_type) && kernel_lacks_driver(mounted.error()))
      return mount_in_user_space(ref->disk_name, *probed, std::move(*folder));
    ::rmdir(folder->c_str());
    return fail(mounted.error());
  }
  return *folder;
}

Result<fs::path> LinuxStorageBackend::mount_in_user_space(const std::string& disk_name,
                                                          const ProbedPartition& partition,
                                                          fs::path folder) {
  user_space_fat_->add(
      {folder, disk_name, linux_raw_device_path(disk_name), partition.offset_bytes});
  return folder;
}

void LinuxStorageBackend::forget_user_space_mounts(const std::string& disk_name) {
  if (!user_space_fat_)
    return;
  for (const UserSpaceFatVolume& volume : user_space_fat_->remove_disk(disk_name))
    ::rmdir(volume.root.c_str());
}

Status LinuxStorageBackend::safely_unmount(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return fail(disk.error());
  ::sync();
  if (Status unmounted = unmount_disk(*disk); !unmounted)
    return unmounted;
  forget_user_space_mounts(*disk);
  ::sync();
  guard_unmounted_disk(*disk);
  // No partition table is read again from here on: a desktop that mounts new media on its own
  // would mount the card again. The medium is ejected where the reader can do that, so nothing
  // reads it until it is pulled out or put in again.
  if (Status unmounted = check_nothing_mounted(*disk, target_device); !unmounted)
    return unmounted;
  if (const Result<UniqueFd> fd = open_pinned(*disk, O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd)
    eject_medium(fd->get());
  else if (!is_gone(fd.error()))
    return fail(fd.error());
  return {};
}

Result<bool> LinuxStorageBackend::is_process_elevated() {
  return can_write_cards(::geteuid() == 0, installed_card_writer());
}

Result<RelaunchOutcome> LinuxStorageBackend::relaunch_as_admin() {
  return linux_relaunch_as_admin(::geteuid() == 0, installed_card_writer());
}

std::unique_ptr<StorageBackend> make_linux_storage_backend(
    std::shared_ptr<UserSpaceFatVolumes> user_space_fat, bool list_all_disks) {
  LinuxSystemView view;
  view.list_all_disks = list_all_disks;
  return std::make_unique<LinuxStorageBackend>(std::move(view), std::move(user_space_fat));
}

}  // namespace varnok
