#include "platform/windows/windows_disk_drives.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <memory>
#include <string>
#include <type_traits>

namespace varnok {
namespace {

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
