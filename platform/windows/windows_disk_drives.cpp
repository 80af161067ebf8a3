#include "platform/windows/windows_disk_drives.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace varnok {
namespace {

// The disk attributes query, which Debian's mingw-w64 headers lack (winioctl.h of the SDK).
constexpr DWORD kGetDiskAttributes =
    CTL_CODE(IOCTL_DISK_BASE, 0x003c, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORDLONG kDiskAttributeReadOnly = 0x2;
struct DiskAttributes {
  DWORD version;
  DWORD reserved;
  DWORDLONG attributes;
};

// Windows hands out disk numbers from 0 and reuses the lowest free one; no machine of ours
// reaches this many.
constexpr std::uint32_t kHighestDiskNumber = 63;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using DriveHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// FILE_READ_ATTRIBUTES is all the medium check needs, and opening for it touches no data.
DriveHandle open_drive(std::uint32_t disk_number) {
  const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk_number);
  HANDLE drive = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  return DriveHandle(drive == INVALID_HANDLE_VALUE ? nullptr : drive);
}

// The partitions a layout lists: every entry of a GPT disk, the used entries of an MBR disk
// (whose table always has four), none of a disk without a table.
std::uint32_t used_partitions(const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  if (layout.PartitionStyle == PARTITION_STYLE_RAW)
    return 0;
  std::uint32_t used = 0;
  for (DWORD index = 0; index < layout.PartitionCount; ++index) {
    const PARTITION_INFORMATION_EX& entry = layout.PartitionEntry[index];
    if (entry.PartitionStyle == PARTITION_STYLE_GPT ||
        (entry.PartitionStyle == PARTITION_STYLE_MBR &&
         entry.Mbr.PartitionType != PARTITION_ENTRY_UNUSED))
      ++used;
  }
  return used;
}

// Whether any extent of the volume lies on the disk; false for a volume that names no disk.
bool lies_on_disk(HANDLE volume, std::uint32_t disk_number) {
  std::vector<std::byte> buffer(sizeof(VOLUME_DISK_EXTENTS) + 15 * sizeof(DISK_EXTENT));
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &returned, nullptr))
    return false;
  const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
  for (DWORD index = 0; index < extents->NumberOfDiskExtents && index < 16; ++index) {
    if (extents->Extents[index].DiskNumber == disk_number)
      return true;
  }
  return false;
}

struct DiskVolume {
  std::wstring name;  // its GUID name, as FindFirstVolumeW gives it
  DriveHandle handle;
};

// The volumes with an extent on the disk, each opened for its lock. One that cannot be opened is
// not ours to hold: it has no extent the system would tell us about.
std::vector<DiskVolume> volumes_on_disk(std::uint32_t disk_number) {
  std::vector<DiskVolume> volumes;
  wchar_t name[MAX_PATH] = {};
  const HANDLE search = FindFirstVolumeW(name, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE)
    return volumes;
  do {
    // The volume's device, without the trailing backslash that would name its root folder.
    std::wstring device(name);
    if (!device.empty() && device.back() == L'\\')
      device.pop_back();
    const HANDLE opened =
        CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DriveHandle volume(opened == INVALID_HANDLE_VALUE ? nullptr : opened);
    if (volume && lies_on_disk(volume.get(), disk_number))
      volumes.push_back({name, std::move(volume)});
  } while (FindNextVolumeW(search, name, MAX_PATH));
  FindVolumeClose(search);
  return volumes;
}

// The volume as the user knows it: its first drive letter or folder, else its GUID name.
std::string shown_volume_name(const std::wstring& name) {
  std::vector<wchar_t> paths(MAX_PATH + 1, L'\0');
  DWORD length = 0;
  const bool found = GetVolumePathNamesForVolumeNameW(name.c_str(), paths.data(),
                                                      static_cast<DWORD>(paths.size()), &length) &&
                     paths[0] != L'\0';
  const wchar_t* shown = found ? paths.data() : name.c_str();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, shown, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1)
    return "a volume of the card";
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, shown, -1, text.data(), bytes, nullptr, nullptr);
  text.pop_back();
  return text;
}

// A volume's lock lasts as long as the handle that took it.
class LockedVolumes final : public TargetHold {
 public:
  explicit LockedVolumes(std::vector<DriveHandle> volumes) : volumes_(std::move(volumes)) {}

 private:
  std::vector<DriveHandle> volumes_;
};

// The shell may still look at a volume whose letter has just gone; the system's own eject waits a
// moment for that too.
bool lock_volume(HANDLE volume) {
  constexpr int kAttempts = 5;
  constexpr DWORD kPauseMs = 200;
  for (int attempt = 1;; ++attempt) {
    DWORD returned = 0;
    if (DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
      return true;
    if (attempt == kAttempts)
      return false;
    Sleep(kPauseMs);
  }
}

bool dismount(HANDLE volume) {
  DWORD returned = 0;
  return DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr) != 0;
}

tl::unexpected<AppError> volume_failure(const char* what) {
  const DWORD code = GetLastError();
  return tl::unexpected(AppError::io(
      IoError::from_os(static_cast<int>(code), IoKind::Other, std::string(what) + " failed")));
}

}  // namespace

std::vector<std::uint32_t> physical_drive_numbers() {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t number = 0; number <= kHighestDiskNumber; ++number) {
    if (open_drive(number))
      numbers.push_back(number);
  }
  return numbers;
}

std::vector<std::uint32_t> WindowsDiskDrives::disk_numbers() {
  return physical_drive_numbers();
}

DiskWritability WindowsDiskDrives::writability(std::uint32_t disk_number) {
  const DriveHandle drive = open_drive(disk_number);
  if (!drive)
    return DiskWritability::Unknown;
  DWORD returned = 0;
  if (DeviceIoControl(drive.get(), IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned,
                      nullptr))
    return DiskWritability::Writable;
  if (GetLastError() != ERROR_WRITE_PROTECT)
    return DiskWritability::Unknown;
  // The disk's own read-only attribute refuses writes the same way; only the medium's is a lock.
  DiskAttributes attributes{sizeof(DiskAttributes), 0, 0};
  if (DeviceIoControl(drive.get(), kGetDiskAttributes, nullptr, 0, &attributes, sizeof(attributes),
                      &returned, nullptr) &&
      (attributes.attributes & kDiskAttributeReadOnly) != 0)
    return DiskWritability::ReadOnlyAttribute;
  return DiskWritability::WriteProtected;
}

std::optional<std::uint32_t> WindowsDiskDrives::partition_count(std::uint32_t disk_number) {
  const DriveHandle drive = open_drive(disk_number);
  if (!drive)
    return std::nullopt;
  // Room for 128 entries, a GPT disk's usual table; a longer one answers that it needs more.
  std::vector<std::byte> buffer(sizeof(DRIVE_LAYOUT_INFORMATION_EX) +
                                128 * sizeof(PARTITION_INFORMATION_EX));
  for (;;) {
    DWORD returned = 0;
    if (DeviceIoControl(drive.get(), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &returned, nullptr))
      return used_partitions(*reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data()));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 20))
      return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// The lock is what keeps this from forcing anything: it is refused while any file of the volume
// is open, and only a locked volume is dismounted. Offline, it is not mounted again when touched;
// a volume that cannot go offline is still dismounted until it is next used.
Result<bool> WindowsDiskDrives::take_volumes_offline(std::uint32_t disk_number) {
  for (DiskVolume& volume : volumes_on_disk(disk_number)) {
    DWORD returned = 0;
    if (!lock_volume(volume.handle.get()))
      return false;
    if (!dismount(volume.handle.get()))
      return volume_failure("dismounting a volume of the card");
    DeviceIoControl(volume.handle.get(), IOCTL_VOLUME_OFFLINE, nullptr, 0, nullptr, 0, &returned,
                    nullptr);
  }
  return true;
}

// Every volume is locked before any is dismounted, so a card refused for one held open is left
// as it was. The handles close, and so unlock, only with the hold.
Result<VolumeHold> WindowsDiskDrives::hold_volumes(std::uint32_t disk_number) {
  std::vector<DiskVolume> volumes = volumes_on_disk(disk_number);
  for (DiskVolume& volume : volumes) {
    if (!lock_volume(volume.handle.get()))
      return VolumeHold{nullptr, shown_volume_name(volume.name)};
  }
  std::vector<DriveHandle> locked;
  for (DiskVolume& volume : volumes) {
    if (!dismount(volume.handle.get()))
      return volume_failure("dismounting a volume of the card");
    locked.push_back(std::move(volume.handle));
  }
  return VolumeHold{std::make_unique<LockedVolumes>(std::move(locked)), {}};
}

MediumReport WindowsDiskDrives::medium(std::uint32_t disk_number) {
  const DriveHandle drive = open_drive(disk_number);
  if (!drive)
    return {};
  // The first look after a change may only say that one happened; the second gives the count.
  for (int look = 0; look < 2; ++look) {
    ULONG changes = 0;
    DWORD returned = 0;
    if (DeviceIoControl(drive.get(), IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, &changes,
                        sizeof(changes), &returned, nullptr)) {
      // A drive that verified the medium without counting has nothing to compare.
      return returned >= sizeof(changes) ? MediumReport::counted(changes) : MediumReport{};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_READY || error == ERROR_NO_MEDIA_IN_DRIVE)
      return {MediumState::NoMedium};
    if (error != ERROR_MEDIA_CHANGED)
      break;
  }
  return {};
}

}  // namespace varnok
