#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "core/app/io_error.h"
#include "core/storage/disk_geometry.h"

namespace varnok {

template <typename T>
using IoResult = tl::expected<T, IoError>;

enum class DeviceAccess {
  // Measuring a disk: read-only, buffered, shared.
  ProbeReadOnly,
  // Writing a disk: read and write, shared, no system buffering, write-through.
  ReadWriteUnbuffered,
  // An ordinary file that is created or emptied and written from the start, such as wifi.txt.
  ReplaceFile,
};

// One open device or file. Transfers on an unbuffered handle must use offsets, lengths and buffer
// addresses that the device accepts; RawDisk takes care of that. A call interrupted by the system
// fails with IoKind::Interrupted and is the caller's to repeat.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;

  virtual IoResult<DeviceMeasurements> measure() = 0;
  // One read or write at `offset`; returns the count the system reported, which may be short.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
  virtual IoResult<std::size_t> write_at(std::uint64_t offset,
                                         std::span<const std::byte> bytes) = 0;
  // Everything written so far reaches the device.
  virtual IoResult<void> flush() = 0;
  // The number the system gave the medium behind this handle when it appeared, never reused for
  // another medium; none where the system keeps no such number (files, Windows handles).
  virtual IoResult<std::optional<std::uint64_t>> medium_sequence() {
    return std::optional<std::uint64_t>();
  }
};

class DeviceOpener {
 public:
  virtual ~DeviceOpener() = default;
  virtual IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                                      DeviceAccess access) = 0;
};

// The opener of the operating system the program was built for.
std::unique_ptr<DeviceOpener> make_system_device_opener();

}  // namespace varnok
