#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/image/image_handle.h"
#include "core/image/system_io_error.h"

namespace varnok {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01; the system clock counts from 1970.
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
constexpr std::chrono::seconds kFrom1601To1970{11'644'473'600};

AppError last_error() {
  const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
  return AppError::io(system_io_error(error));
}

// The mingw standard library's file times go through _wstat64 and keep whole seconds; the file
// system keeps 100-nanosecond ticks.
std::filesystem::file_time_type file_time(const FILETIME& written) {
  const auto ticks = FileTimeTicks((static_cast<std::int64_t>(written.dwHighDateTime) << 32) |
                                   written.dwLowDateTime);
  const std::chrono::sys_time<std::chrono::nanoseconds> system_time(ticks - kFrom1601To1970);
  return std::chrono::file_clock::from_sys(system_time);
}

class Win32ImageHandle final : public ImageHandle {
 public:
  explicit Win32ImageHandle(HANDLE file) : file_(file) {}
  ~Win32ImageHandle() override { CloseHandle(file_); }
  Win32ImageHandle(const Win32ImageHandle&) = delete;
  Win32ImageHandle& operator=(const Win32ImageHandle&) = delete;

  // The offset travels in the OVERLAPPED record, so reads from several threads do not depend on
  // the handle's own file pointer.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    constexpr std::size_t kMostPerCall = 64u * 1024 * 1024;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const std::uint64_t at = offset + filled;
      OVERLAPPED position{};
      position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      position.OffsetHigh = static_cast<DWORD>(at >> 32);
      const auto wanted = static_cast<DWORD>(std::min(kMostPerCall, buffer.size() - filled));
      DWORD got = 0;
      if (!ReadFile(file_, buffer.data() + filled, wanted, &got, &position)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
          break;
        return fail(last_error());
      }
      if (got == 0)
        break;
      filled += got;
    }
    return filled;
  }

  Result<ImageFileFacts> facts() const override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file_, &info))
      return fail(last_error());
    ImageFileFacts facts;
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.kind = directory ? ImageFileKind::Directory : ImageFileKind::Regular;
    if (!directory && GetFileType(file_) != FILE_TYPE_DISK)
      facts.kind = ImageFileKind::Other;
    if (facts.kind == ImageFileKind::Regular)
      facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.modified = file_time(info.ftLastWriteTime);
    return facts;
  }

 private:
  HANDLE file_;
};

// A copy of the program started as administrator runs in a logon session of its own, where the
// drives the user mapped to letters do not exist; a file on one is then not found at all.
std::string session_drive_note(const std::filesystem::path& path) {
  const std::wstring drive = path.root_name().wstring();
  if (drive.size() != 2 || drive[1] != L':')
    return {};
  const UINT type = GetDriveTypeW((drive + L"\\").c_str());
  if (type != DRIVE_NO_ROOT_DIR && type != DRIVE_REMOTE)
    return {};
  const std::string letter = path.root_name().string();
  return "; " + letter +
         " is a network drive, or no drive at all here: drives mapped to a letter " +
         "belong to the session of the user who mapped them, which a copy of this program " +
         "running as administrator does not share. Copy the image to a local folder (such as " +
         "Downloads) and choose it from there.";
}

}  // namespace

Result<SharedImageHandle> open_image_handle(const std::filesystem::path& path) {
  // Others may go on reading, writing or renaming the file; the flash checks every chunk it
  // reads instead. Backup semantics let a directory open, so that it reads as an empty image.
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return fail(AppError::image_not_found(path).with_note(session_drive_note(path)));
    return fail(last_error());
  }
  return std::make_shared<Win32ImageHandle>(file);
}

}  // namespace varnok
