#include "platform/linux/linux_storage_backend.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/app/environment_lookup.h"
#include "core/storage/disk_identity.h"
#include "platform/linux/card_writer_install.h"
#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_card_lock.h"
#include "platform/linux/linux_device_names.h"
#include "platform/linux/linux_device_users.h"
#include "platform/linux/linux_disk_listing.h"
#include "platform/linux/linux_disk_wipe.h"
#include "platform/linux/linux_fat_partition.h"
#include "platform/linux/linux_loop_device.h"
#include "platform/linux/linux_mount_restore.h"
#include "platform/linux/linux_mounts.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_text_file.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// sysfs counts partition starts and sizes in units of 512 bytes, also on a disk whose logical
// blocks are larger.
constexpr std::uint64_t kSectorBytes = 512;

// Fills in the callables the caller left empty, because the methods below call them without
// checking. A test can pass its own and keep the real clock, environment and disks out.
LinuxSystemView with_defaults(LinuxSystemView view) {
  if (!view.environment)
    view.environment = process_environment;
  if (!view.sleep)
    view.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!view.rescan)
    view.rescan = [](const fs::path& path) { return rescan_partition_table(path); };
  return view;
}

// stat follows links, so a link such as /dev/mapper/vg-root yields the number of the node it leads
// to. st_rdev is the device the node stands for; st_dev would be the file system the node lies on.
// A missing path or an ordinary file gives no number.
std::optional<DeviceNumber> block_device_number_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
    return std::nullopt;
  return DeviceNumber{::major(info.st_rdev), ::minor(info.st_rdev)};
}

// Whether `path` lies in the folder `folder` or is that folder.
bool lies_within(const std::string& path, const std::string& folder) {
  // The added slash keeps /mnt/card2 from counting as inside /mnt/card. The root needs its own
  // test, since "/" plus a slash would be a prefix of no normal path.
  return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// A disk unplugged since the listing, or a reader whose card was taken out: nothing to rescan.
bool is_gone(const AppError& error) {
  // An error without an OS code becomes 0, which matches none of the codes below, so such a
  // failure is still reported to the user.
  const IoError* io = error.io_error();
  const int code = io != nullptr ? io->os_code().value_or(0) : 0;
  return code == ENOENT || code == ENXIO || code == ENODEV || code == ENOMEDIUM;
}

// mount gives ENODEV when the kernel knows no file system of the requested type. is_gone reads the
// same code as a vanished device, so this test belongs only on the error of a mount call.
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

// The device a loop reads, as its driver tells it.
std::optional<DeviceNumber> ask_loop_driver(const fs::path& dev_root, const std::string& loop) {
  const UniqueFd fd(::open((dev_root / loop).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  loop_info64 info{};
  if (!fd.valid() || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0 || info.lo_rdevice == 0)
    return std::nullopt;
  const auto device = static_cast<dev_t>(info.lo_rdevice);
  return DeviceNumber{::major(device), ::minor(device)};
}

// A test's copy of sysfs names loops this machine's driver does not know.
Sysfs::LoopDriver loop_driver_of(const LinuxSystemView& view) {
  if (view.sys_root != "/sys")
    return {};
  return [dev_root = view.dev_root](const std::string& loop) {
    return ask_loop_driver(dev_root, loop);
  };
}

std::string describe_opener(const DeviceUser& opener, const std::string& node) {
  const std::string program = opener.pid > 0 ? "the program " +
                                                   (opener.program.empty() ? "?" : opener.program) +
                                                   " (process " + std::to_string(opener.pid) + ")"
                                             : "a program (a virtual machine or disk tool)";
  switch (opener.use) {
    case DeviceUse::Open:
      return program + " has " + node + " open";
    case DeviceUse::Mapped:
      return program + " has " + node + " mapped into its memory";
    case DeviceUse::Locked:
      return program + " holds a lock on " + node;
    case DeviceUse::WorksIn:
      return program + " works in the file system on " + node;
  }
  return program + " uses " + node;
}

}  // namespace

LinuxStorageBackend::LinuxStorageBackend(LinuxSystemView view,
                                         std::shared_ptr<UserSpaceFatVolumes> user_space_fat)
    : view_(with_defaults(std::move(view))),
      sysfs_(view_.sys_root, loop_driver_of(view_)),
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

// Builds its selection the same way as enumerate_flash_targets, so the reasons given here rest on
// the same rules. Disks without a reason are left out.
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
  // Stays false when no disk could be traced behind "/", for instance with a root file system that
  // lives in memory.
  selection.system_disk_known = system->root_found;
  // Both environment variables count by having a value at all; what the value says is not looked
  // at.
  selection.list_all_disks =
      view_.list_all_disks || view_.environment(kListAllDisksVariable).has_value();
  selection.list_loop_devices = view_.environment(kListLoopDevicesVariable).has_value();
  return selection;
}

// Collects the whole disks behind the system's mounts and behind swap, with one use for each to
// show to the user. A mount that leads to no device, such as a tmpfs, adds nothing. One device can
// stand on several disks, as with RAID or LVM, and then all of them are kept.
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
        // With /boot, / and /home on sda, read in that order, the use is first "/boot", is
        // overwritten by "/", and stays "/" because emplace leaves an existing entry as it is.
        if (mount.mount_point == "/")
          system.uses.insert_or_assign(disk, mount.mount_point);
        else
          system.uses.emplace(disk, mount.mount_point);
      }
      // merge moves the names out of `disks`, so it has to come after the loop that reads them.
      system.names.merge(disks);
    }
  }
  // A machine without swap support has no such file: no swap to keep.
  for (const SwapEntry& swap : parse_swaps(read_text_file(view_.swaps).value_or(""))) {
    if (const std::optional<DeviceNumber> device = device_of_swap(swap, *mounts)) {
      std::set<std::string> disks = sysfs_.whole_disks_of(*device);
      // emplace again: a disk that already has a mount point as its use keeps it, and "swap" shows
      // only for a disk known by nothing else.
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
  // The path is rebuilt under dev_root: /dev/mapper/vg-root becomes mapper/vg-root below that
  // folder, so a view with another device folder is respected.
  return block_device_number_of(
      (view_.dev_root / fs::path(node).lexically_relative("/dev")).string());
}

// A major number of 0 marks a file system without a block device of its own number. If its source
// is no path under /dev either, there is no disk to name.
std::optional<DeviceNumber> LinuxStorageBackend::device_of_mount(const MountEntry& mount) const {
  if (mount.device.major != 0)
    return mount.device;
  // btrfs and friends show an anonymous number; their source names the real device.
  if (mount.source.starts_with("/dev/"))
    return device_of_node(mount.source);
  return std::nullopt;
}

// For a swap file, finds the mount whose folder holds it and returns that mount's device. With
// mounts on / and /home, the file /home/swapfile lies in both, and /home wins with 5 characters
// against 1.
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
    for (const auto number : numbers_of(name)) {
      for (std::string& loop : sysfs_.loops_backed_by(number))
        pending.push_back(std::move(loop));
    }
  }
  return found;
}

Status LinuxStorageBackend::unmount_disk(const std::string& disk_name,
                                         std::vector<MountToRestore>* unmounted) const {
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  const DiskDevices devices = devices_of_disk(disk_name);
  const std::vector<MountEntry> on_disk =
      mounts_of_devices(*mounts, devices.numbers, devices.paths);
  // What each mount needs to be made again is read while it is still there.
  std::vector<MountToRestore> restorable;
  if (unmounted != nullptr) {
    for (const MountEntry& mount : on_disk)
      restorable.push_back(restore_plan(mount));
  }
  std::vector<MountEntry> gone;
  const Status taken_down = unmount_disk_mounts(linux_raw_device_path(disk_name).string(), on_disk,
                                                *mounts, unmounted != nullptr ? &gone : nullptr);
  for (const MountEntry& mount : gone) {
    for (const MountToRestore& plan : restorable) {
      if (plan.mount.id == mount.id)
        unmounted->push_back(plan);
    }
  }
  if (!taken_down)
    return taken_down;
  for (const MountEntry& mount : on_disk) {
    if (fs::path(mount.mount_point).parent_path() == view_.mount_base)
      ::rmdir(mount.mount_point.c_str());
  }
  release_own_loops(disk_name);
  return {};
}

MountToRestore LinuxStorageBackend::restore_plan(const MountEntry& mount) const {
  MountToRestore plan;
  plan.mount = mount;
  plan.source = mount.source;
  const std::optional<std::string> name = sysfs_.block_name(mount.device);
  if (!name)
    return plan;
  plan.source = view_.dev_root / *name;
  plan.sequence_file = view_.sys_root / "block" / *name / "diskseq";
  plan.sequence = read_text_file(plan.sequence_file).value_or("");
  const fs::path loop = view_.sys_root / "block" / *name / "loop";
  const std::optional<DeviceNumber> backing =
      name->starts_with("loop") ? sysfs_.loop_backing_device(*name) : std::nullopt;
  const std::optional<std::string> backing_name =
      backing ? sysfs_.block_name(*backing) : std::nullopt;
  if (backing_name && read_text_file(loop / "autoclear") == "1") {
    const auto number = [&](const char* file) {
      const std::string text = read_text_file(loop / file).value_or("0");
      return std::strtoull(text.c_str(), nullptr, 10);
    };
    plan.loop = LoopExtent{view_.dev_root / *backing_name, number("offset"), number("sizelimit")};
  }
  return plan;
}

// A refusal that comes after an unmount leaves the card mounted as it was.
AppError LinuxStorageBackend::with_mounts_restored(
    AppError refusal, const std::vector<MountToRestore>& unmounted) const {
  const std::vector<std::string> left = mount_back(unmounted);
  if (left.empty())
    return refusal;
  return AppError::invalid_input(refusal.message() + " (" + left.front() +
                                 " was unmounted and could not be mounted again)");
}

std::vector<DeviceNumber> LinuxStorageBackend::numbers_of(const std::string& disk_name) const {
  std::vector<DeviceNumber> numbers;
  if (const auto number = sysfs_.device_number(disk_name))
    numbers.push_back(*number);
  for (const Sysfs::Partition& partition : sysfs_.partitions(disk_name))
    numbers.push_back(partition.device);
  return numbers;
}

// A loop's disk sequence number tells this process's loop from a later one under its name.
std::string LinuxStorageBackend::loop_sequence(const std::string& loop) const {
  return read_text_file(view_.sys_root / "block" / loop / "diskseq").value_or("");
}

void LinuxStorageBackend::remember_own_loop(const std::string& loop) {
  std::lock_guard lock(targets_mutex_);
  own_loops_.insert_or_assign(loop, loop_sequence(loop));
}

bool LinuxStorageBackend::is_own_loop(const std::string& loop) const {
  const std::string sequence = loop_sequence(loop);
  std::lock_guard lock(targets_mutex_);
  const auto found = own_loops_.find(loop);
  return found != own_loops_.end() && found->second == sequence;
}

// Lets go of the loop devices this process set up over the disk; the kernel postpones the
// release of one still in use until its last user is gone. Another program's loop is its own.
void LinuxStorageBackend::release_own_loops(const std::string& disk_name) const {
  const std::optional<DeviceNumber> disk = sysfs_.device_number(disk_name);
  if (!disk)
    return;
  for (const std::string& loop : sysfs_.loops_backed_by(*disk)) {
    if (!is_own_loop(loop))
      continue;
    UniqueFd fd(::open(linux_raw_device_path(loop).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid())
      ::ioctl(fd.get(), LOOP_CLR_FD, 0);
    std::lock_guard lock(targets_mutex_);
    own_loops_.erase(loop);
  }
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
  std::vector<MountToRestore> unmounted;
  if (Status taken_down = unmount_disk(*disk, &unmounted); !taken_down)
    return clean_refused(with_mounts_restored(taken_down.error(), unmounted));
  const fs::path path = linux_raw_device_path(*disk);
  // Exclusive: fails while anything (a mount elsewhere, another program) still holds it, and
  // keeps every other exclusive opener out until the write and its verification are over. Kept
  // when the wipe fails, so that the capacity probe then also writes only under it.
  Result<UniqueFd> fd = open_pinned(*disk, O_RDWR | O_EXCL | O_CLOEXEC);
  if (!fd)
    return clean_refused(with_mounts_restored(fd.error(), unmounted));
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

// Opens the disk first and compares the medium with the pin on the open descriptor, so the check
// applies to the very device the caller goes on to use. Checking by path beforehand would leave
// time for a card change in between.
Result<UniqueFd> LinuxStorageBackend::open_pinned(const std::string& disk_name, int flags) const {
  const fs::path path = linux_raw_device_path(disk_name);
  UniqueFd fd(::open(path.c_str(), flags));
  // EBUSY points to another holder only when exclusive access was asked for; otherwise the general
  // message below is used.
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

// Passes only when sysfs and the opened device both call the disk writable. It opens read-only,
// because opening a protected card for writing would fail before the cause could be found.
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
  // The MMC driver is asked first, and a SCSI command is sent only if it has no answer. If neither
  // reports protection, the result is Unreported, which is also right for a lock set by software.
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
  // A loop over the card is the card under another name; one that a mount here claims is left
  // to the unmount like a partition.
  for (const DeviceNumber number : numbers_of(disk_name)) {
    for (const std::string& loop : sysfs_.loops_backed_by(number)) {
      const std::optional<DeviceNumber> loop_number = sysfs_.device_number(loop);
      if (!(loop_number && mounted_here.contains(*loop_number)))
        unclaimed.push_back(loop);
    }
  }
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
  return refuse_other_openers(disk_name, target_device);
}

// A program that opened the card without O_EXCL (a shell's `exec 3<>`, dd, a backup tool, a
// virtual machine, which locks rather than claims) would write it, or read it, alongside us.
Status LinuxStorageBackend::refuse_other_openers(const std::string& disk_name,
                                                 std::string_view target_device) const {
  const DiskDevices devices = devices_of_disk(disk_name);
  std::map<DeviceNumber, std::string> names;
  std::map<InodeKey, DeviceNumber> nodes;
  for (const std::string& path : devices.paths) {
    const std::optional<OpenedNode> node =
        block_node_at(view_.dev_root / fs::path(path).lexically_relative("/dev"));
    if (node && devices.numbers.contains(node->device)) {
      names.emplace(node->device, path);
      nodes.emplace(node->node, node->device);
    }
  }
  // Three looks a short while apart pass over a tool that only looked at the card in passing.
  const std::vector<DeviceUser> openers = find_lasting_device_users(
      {view_.proc_root, {}, {}}, devices.numbers, nodes, {static_cast<int>(::getpid())}, 3,
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  if (openers.empty())
    return {};
  const DeviceUser& first = openers.front();
  const auto name = names.find(first.device);
  const std::string node = name != names.end() ? name->second
                                               : std::to_string(first.device.major) + ":" +
                                                     std::to_string(first.device.minor);
  return fail(AppError::invalid_input("The SD card " + std::string(target_device) +
                                      " is in use: " + describe_opener(first, node) +
                                      "; stop what uses it and try again."));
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
  const Result<std::vector<MountEntry>> mounts = read_mounts(view_.mountinfo);
  if (!mounts)
    return fail(mounts.error());
  for (const SwapEntry& swap : parse_swaps(read_text_file(view_.swaps).value_or(""))) {
    const std::optional<DeviceNumber> device = device_of_swap(swap, *mounts);
    if (device && devices.numbers.contains(*device))
      return fail(AppError::invalid_input(card + "it holds the swap space " + swap.path + advice));
  }
  const std::vector<MountEntry> ours = mounts_of_devices(*mounts, devices.numbers, devices.paths);
  const std::vector<OtherNamespace> namespaces = other_namespaces();
  if (const std::optional<std::string> where = other_namespace_mount(devices, ours, namespaces)) {
    return fail(AppError::invalid_input(card + "it is mounted in another session (" + *where + ")" +
                                        advice));
  }
  if (const std::optional<std::string> busy = busy_propagated_copy(devices, ours, namespaces))
    return fail(AppError::invalid_input(card + *busy + advice));
  // After the namespaces: a loop that a mount elsewhere made is better named by that mount.
  if (const std::optional<std::string> loop = foreign_loop(disk_name, *mounts))
    return fail(AppError::invalid_input(card + *loop + advice));
  return {};
}

// A loop device over the disk or a partition that neither this process set up nor goes away with
// a mount here (`mount -o loop` makes one that clears itself once unmounted), named with what it
// reads. Loops are matched by the device they read, whatever node they were set up through.
std::optional<std::string> LinuxStorageBackend::foreign_loop(
    const std::string& disk_name, const std::vector<MountEntry>& mounts) const {
  std::set<DeviceNumber> mounted_here;
  for (const MountEntry& mount : mounts)
    mounted_here.insert(mount.device);
  std::vector<std::pair<std::string, std::optional<DeviceNumber>>> parts = {
      {disk_name, sysfs_.device_number(disk_name)}};
  for (const Sysfs::Partition& partition : sysfs_.partitions(disk_name))
    parts.emplace_back(partition.name, partition.device);
  for (const auto& [part, number] : parts) {
    if (!number)
      continue;
    for (const std::string& loop : sysfs_.loops_backed_by(*number)) {
      if (is_own_loop(loop))
        continue;
      const bool autoclear =
          read_text_file(view_.sys_root / "block" / loop / "loop" / "autoclear") == "1";
      const std::optional<DeviceNumber> loop_number = sysfs_.device_number(loop);
      if (part == disk_name && autoclear && loop_number && mounted_here.contains(*loop_number))
        continue;
      return "the loop device /dev/" + loop + " reads /dev/" + part;
    }
  }
  return std::nullopt;
}

// The mount namespaces other than this process's, each with its processes and its mount table.
std::vector<LinuxStorageBackend::OtherNamespace> LinuxStorageBackend::other_namespaces() const {
  std::vector<OtherNamespace> found;
  std::error_code error;
  const fs::path own_namespace = fs::read_symlink(view_.proc_root / "self" / "ns" / "mnt", error);
  if (error)
    return found;
  std::map<fs::path, std::size_t> seen;
  for (fs::directory_iterator it(view_.proc_root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code link_error;
    const fs::path mount_namespace = fs::read_symlink(it->path() / "ns" / "mnt", link_error);
    if (link_error || mount_namespace == own_namespace)
      continue;
    if (const auto known = seen.find(mount_namespace); known != seen.end()) {
      found[known->second].pids.push_back(std::stoi(pid));
      continue;
    }
    Result<std::vector<MountEntry>> mounts = read_mounts(it->path() / "mountinfo");
    if (!mounts)
      continue;
    seen.emplace(mount_namespace, found.size());
    found.push_back({pid, {std::stoi(pid)}, std::move(*mounts)});
  }
  return found;
}

// Containers and sandboxes mount in namespaces of their own, where our unmount cannot reach. The
// copies that mount propagation made of our own mounts (in system services' namespaces) go with
// our unmount.
std::optional<std::string> LinuxStorageBackend::other_namespace_mount(
    const DiskDevices& devices, const std::vector<MountEntry>& ours,
    const std::vector<OtherNamespace>& namespaces) const {
  for (const OtherNamespace& other : namespaces) {
    for (const MountEntry& mount :
         mounts_of_devices(other.mounts, devices.numbers, devices.paths)) {
      if (!is_propagated_copy(mount, ours))
        return "process " + other.first_pid + ", " + mount.mount_point;
    }
  }
  return std::nullopt;
}

bool LinuxStorageBackend::is_propagated_copy(const MountEntry& mount,
                                             const std::vector<MountEntry>& ours) {
  return std::any_of(ours.begin(), ours.end(),
                     [&](const MountEntry& own) { return unmount_propagates_to(own, mount); });
}

// A propagated copy goes with our unmount only while idle: the kernel refuses to unmount ours
// while a copy is busy, and keeps a copy with a mount inside it, which then holds the card. Either
// would come to light only after some of our mounts were gone.
std::optional<std::string> LinuxStorageBackend::busy_propagated_copy(
    const DiskDevices& devices, const std::vector<MountEntry>& ours,
    const std::vector<OtherNamespace>& namespaces) const {
  for (const OtherNamespace& other : namespaces) {
    bool has_copy = false;
    for (const MountEntry& copy : mounts_of_devices(other.mounts, devices.numbers, devices.paths)) {
      if (!is_propagated_copy(copy, ours))
        continue;
      has_copy = true;
      for (const MountEntry& inside : mounts_inside(other.mounts, copy)) {
        return "its mount at " + copy.mount_point + " in another session (process " +
               other.first_pid + ") has " + inside.mount_point + " mounted inside it";
      }
    }
    if (!has_copy)
      continue;
    const std::vector<DeviceUser> users =
        find_file_system_users({view_.proc_root, {}, {}}, devices.numbers, other.pids);
    if (!users.empty()) {
      return "the program " + users.front().program + " (process " +
             std::to_string(users.front().pid) + ") works in its files in another session";
    }
  }
  return std::nullopt;
}

// Reads the mount table afresh, because a desktop may have mounted the card again since
// unmount_disk looked.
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

// Returns a copy, so the lock is released before the caller uses the pin. It takes targets_mutex_
// itself: a caller that already holds it would deadlock.
std::optional<MediumPin> LinuxStorageBackend::pin_of(const std::string& disk_name) const {
  std::lock_guard lock(targets_mutex_);
  const auto found = targets_.find(disk_name);
  return found != targets_.end() ? found->second.pin : std::nullopt;
}

// Follows loop devices down to the disk beneath them. For loop0 over /dev/sdb, the first turn
// finds sdb; the second finds no backing file for sdb, so the answer is sdb. A name that cannot be
// parsed is returned unchanged.
std::string LinuxStorageBackend::physical_disk(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return std::string(target_device);
  // Loop devices over loop devices are possible; real chains are short.
  std::string name = *disk;
  // The limit makes the walk end even if the chain were to lead back to itself.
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

// Does nothing when the device name or the sequence in the identity cannot be read; the disk then
// has no new pin. A hold already stored for the disk is left in place.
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

// Moves the exclusive descriptor to the caller, who then decides how long the disk stays held. The
// entry keeps its pin, so later opens are still checked. Null means that nothing was held.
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

// Locks the disk found by physical_disk, so with loop0 over sdb, flashing loop0 and flashing sdb
// compete for the same lock. The name the user gave is passed along as well.
Result<std::unique_ptr<CardLock>> LinuxStorageBackend::lock_card(std::string_view target_device) {
  const Result<std::string> disk = parse_linux_target_device(target_device);
  if (!disk)
    return fail(disk.error());
  // A loop device over a card and the card itself are one card under two names.
  return lock_whole_disk(linux_raw_device_path(physical_disk(target_device)), target_device,
                         view_.sleep);
}

// Claims the disk again after unmounting, since a mount also needs an exclusive claim and is
// refused while this one lasts. It acts only on a disk that has an entry, and keeps a hold already
// there. A failed open goes unreported; check_nothing_mounted then shows whether a mount got in
// first.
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

// For a pinned disk the medium is compared before the rescan, so a card swapped in the meantime is
// reported. A disk or card that is gone is no failure here; there is no table left to read.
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

// A name that cannot be parsed skips the rescan and gets its error from the search below. The
// search probes the partitions anew at each try, as they may not be readable right after the
// rescan.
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

// Returns the kernel's node for a partition only if number, start and size agree with what was
// read from the disk. A start of 2048 sectors must match an offset of 2048 * 512 = 1048576 bytes.
std::optional<fs::path> LinuxStorageBackend::partition_node(
    const std::string& disk_name, const ProbedPartition& partition) const {
  for (const Sysfs::Partition& known : sysfs_.partitions(disk_name)) {
    // A node the kernel made from an older table would show other bytes.
    const bool same_extent = known.number == partition.number &&
                             known.start_sectors * kSectorBytes == partition.offset_bytes &&
                             known.size_sectors * kSectorBytes == partition.size_bytes;
    const fs::path node = linux_raw_device_path(known.name);
    // The node in /dev must also carry the device number sysfs gives. A missing node has no
    // number, compares unequal and is passed over.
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
    remember_own_loop(source.filename().string());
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

// Registers the partition by the whole disk's path and its byte offset, so neither a partition
// node nor the loop device is needed. The kernel mounts nothing, so unmount_disk cannot find this
// volume; forget_user_space_mounts has to drop it.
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

// The order matters: cached data is written out first, then mounts and user-space volumes go, and
// the second sync covers what was still written meanwhile. The guard is taken before the last look
// at the mounts; the other way round, a desktop could mount the card between the two.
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
  // Opening with the pin check keeps a different card, put in meanwhile, from being ejected. A
  // card already pulled out counts as success.
  if (const Result<UniqueFd> fd = open_pinned(*disk, O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd)
    eject_medium(fd->get());
  else if (!is_gone(fd.error()))
    return fail(fd.error());
  return {};
}

// Uses the effective user id, so a copy that pkexec started as root counts as root whoever began
// the session.
Result<bool> LinuxStorageBackend::is_process_elevated() {
  return can_write_cards(::geteuid() == 0, installed_card_writer());
}

Result<RelaunchOutcome> LinuxStorageBackend::relaunch_as_admin() {
  return linux_relaunch_as_admin(::geteuid() == 0, installed_card_writer());
}

// Sets only the listing option; the constructor supplies the callables still empty in the view.
std::unique_ptr<StorageBackend> make_linux_storage_backend(
    std::shared_ptr<UserSpaceFatVolumes> user_space_fat, bool list_all_disks) {
  LinuxSystemView view;
  view.list_all_disks = list_all_disks;
  return std::make_unique<LinuxStorageBackend>(std::move(view), std::move(user_space_fat));
}

}  // namespace varnok
