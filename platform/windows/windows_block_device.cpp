// Whole disks through CreateFileW handles: unbuffered and write-through for writing, so the
// read-back of verification comes from the card, not from the system cache.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>

#include "core/app/utf8.h"
#include "core/storage/block_device.h"

namespace varnok {
namespace {

// The device calls below fill these structures as raw bytes, so a header that lays them out
// differently stops the build. DISK_GEOMETRY, for one, is an 8-byte cylinder count and four 4-byte
// fields: 24.
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);
static_assert(sizeof(FILE_ALIGNMENT_INFO) == 4);

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// An aborted operation is grouped with the timeouts. Codes not listed become Other, but last_error
// keeps the number beside the kind.
IoKind kind_of_error(DWORD code) {
  switch (code) {
    case ERROR_HANDLE_EOF:
      return IoKind::EndOfData;
    case ERROR_NOT_SUPPORTED:
      return IoKind::Unsupported;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_OPERATION_ABORTED:
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

std::string describe_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr)
    return "Unknown error";
  // Copied by length before LocalFree releases the system's buffer.
  std::string description = wide_to_utf8_lossy(std::wstring_view(text, length));
  LocalFree(text);
  // System messages usually end in a line break, which would otherwise land in the middle of a
  // longer message.
  return std::string(trim_whitespace(description));
}

tl::unexpected<IoError> last_error() {
  // Saved before describe_error runs, since its own system calls may replace the thread's last
  // error.
  const DWORD code = GetLastError();
  return tl::unexpected(
      IoError::from_os(static_cast<int>(code), kind_of_error(code), describe_error(code)));
}

// For a call that succeeded but filled too few bytes; GetLastError would say nothing useful there.
tl::unexpected<IoError> incomplete_geometry() {
  return tl::unexpected(
      IoError::custom(IoKind::InvalidData, "Raw disk returned incomplete geometry"));
}

// Closes whatever it was given, without a check, so it must be constructed from an open handle.
// Copying is deleted because a second owner would close the handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { CloseHandle(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WindowsBlockDevice final : public BlockDevice {
 public:
  explicit WindowsBlockDevice(HANDLE handle) : handle_(handle) {}

  // Sector size and length are required, and failing to read either ends the measurement. The
  // physical sector size and the buffer alignment are extras: without them the rest is still
  // returned.
  IoResult<DeviceMeasurements> measure() override {
    DeviceMeasurements measured;
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle_.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                         sizeof geometry, &returned, nullptr)) {
      return last_error();
    }
    if (returned < sizeof geometry)
      return incomplete_geometry();
    measured.logical_sector_size = geometry.BytesPerSector;

    GET_LENGTH_INFORMATION length{};
    if (!DeviceIoControl(handle_.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                         sizeof length, &returned, nullptr)) {
      return last_error();
    }
    if (returned < sizeof length)
      return incomplete_geometry();
    measured.length_bytes = length.Length.QuadPart;

    measured.physical_sector_size = query_physical_sector_size();
    FILE_ALIGNMENT_INFO alignment{};
    if (GetFileInformationByHandleEx(handle_.get(), FileAlignmentInfo, &alignment,
                                     sizeof alignment)) {
      // The requirement is a mask: 511 means addresses on 512-byte boundaries, and 0 means any
      // address, giving 1. It is widened to 64 bits first so that adding 1 cannot wrap.
      measured.buffer_alignment_requirement = std::uint64_t{alignment.AlignmentRequirement} + 1;
    }
    return measured;
  }

  // Moves the handle's file pointer, then reads from it. All transfers on this device share that
  // pointer, so calls from several threads must not overlap. A count below the buffer's size is a
  // success, and the caller goes on from offset plus count.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (auto placed = seek(offset); !placed)
      return tl::unexpected(placed.error());
    DWORD count = 0;
    if (!ReadFile(handle_.get(), buffer.data(), transfer_length(buffer.size()), &count, nullptr))
      return last_error();
    return count;
  }

  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    if (auto placed = seek(offset); !placed)
      return tl::unexpected(placed.error());
    DWORD count = 0;
    if (!WriteFile(handle_.get(), bytes.data(), transfer_length(bytes.size()), &count, nullptr))
      return last_error();
    return count;
  }

  // Needs write access, so it fails on a device opened with ProbeReadOnly.
  IoResult<void> flush() override {
    if (!FlushFileBuffers(handle_.get()))
      return last_error();
    return {};
  }

 private:
  // Not every device answers the alignment query; then the physical sector size is unknown.
  std::optional<std::uint32_t> query_physical_sector_size() {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAccessAlignmentProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR descriptor{};
    DWORD returned = 0;
    // A failed call, a short answer and a size of 0 are treated alike, so a returned size is never
    // 0.
    if (!DeviceIoControl(handle_.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                         &descriptor, sizeof descriptor, &returned, nullptr) ||
        returned < sizeof descriptor || descriptor.BytesPerPhysicalSector == 0) {
      return std::nullopt;
    }
    return descriptor.BytesPerPhysicalSector;
  }

  IoResult<void> seek(std::uint64_t offset) {
    LARGE_INTEGER distance{};
    // The system takes a signed distance: an offset of 2^63 or more turns negative and is refused
    // as an error.
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_.get(), distance, nullptr, FILE_BEGIN))
      return last_error();
    return {};
  }

  // ReadFile and WriteFile take a 32-bit length; a longer request moves its first GiB and reports
  // that count, as a short transfer.
  static DWORD transfer_length(std::size_t length) {
    // A plain cast would turn a request of exactly 4 GiB into 0. The cap is a multiple of 512 and
    // of 4096, so a shortened transfer still ends on a sector boundary of those sizes.
    return static_cast<DWORD>(std::min<std::size_t>(length, 0x40000000));
  }

  Handle handle_;
};

struct OpenParameters {
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD flags;
};

OpenParameters open_parameters(DeviceAccess access) {
  switch (access) {
    case DeviceAccess::ProbeReadOnly:
      // Sharing both reading and writing lets the probe open a disk that other programs already
      // hold open for writing.
      return {GENERIC_READ, kShareReadWrite, OPEN_EXISTING, 0};
    case DeviceAccess::ReadWriteUnbuffered:
      // Without buffering, Windows demands offsets and lengths in multiples of the sector size and
      // suitably aligned memory; the values from measure tell which.
      return {GENERIC_READ | GENERIC_WRITE, kShareReadWrite, OPEN_EXISTING,
              FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH};
    case DeviceAccess::ReplaceFile:
      // CREATE_ALWAYS empties an existing file as soon as it is opened. The handle has no read
      // access, so read_at fails on it, and others may read the file meanwhile but not write it.
      return {GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL};
  }
  // A value the switch does not list gets read-only access to something that exists, so it can
  // neither change nor create anything.
  return {GENERIC_READ, kShareReadWrite, OPEN_EXISTING, 0};
}

class WindowsDeviceOpener final : public DeviceOpener {
 public:
  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override {
    const OpenParameters p = open_parameters(access);
    const HANDLE handle =
        CreateFileW(path.c_str(), p.access, p.share, nullptr, p.disposition, p.flags, nullptr);
    // Checked before the device is built, because its Handle would close even an invalid value,
    // and before another call can replace the last error.
    if (handle == INVALID_HANDLE_VALUE)
      return last_error();
    return std::make_unique<WindowsBlockDevice>(handle);
  }
};

}  // namespace

std::unique_ptr<DeviceOpener> make_system_device_opener() {
  return std::make_unique<WindowsDeviceOpener>();
}

}  // namespace varnok
