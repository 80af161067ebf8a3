#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/app/app_error.h"
#include "core/storage/aligned_buffer.h"
#include "core/storage/aligned_span.h"
#include "core/storage/block_device.h"
#include "core/storage/disk_geometry.h"

namespace varnok {

// Opens the device read-only, measures and validates it, and closes it again.
Result<RawDiskGeometry> probe_raw_disk_geometry(DeviceOpener& opener,
                                                const std::filesystem::path& device_path);

// A whole disk opened for unbuffered, write-through transfers, offering byte-granular sequential
// writing and reading. Partial sectors at the ends of a range are read, patched and written back,
// so the bytes around the caller's range keep their content.
class RawDisk {
 public:
  static Result<RawDisk> open(DeviceOpener& opener, const std::filesystem::path& device_path,
                              const RawDiskGeometry& geometry);

  RawDisk(RawDisk&&) noexcept = default;
  RawDisk& operator=(RawDisk&&) noexcept = default;

  // Writes every byte at the position and advances it. A range that does not fit before the
  // capacity is refused whole.
  Status write_all(std::span<const std::byte> bytes);
  // Fills the destination from the position and advances it; meeting the end of the disk is an
  // end-of-data error.
  Status read_exact(std::span<std::byte> destination);
  Status flush();

  void set_position(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }
  std::uint64_t capacity_bytes() const { return geometry_.capacity_bytes; }
  std::uint64_t sector_size() const { return geometry_.sector_size; }
  std::uint64_t buffer_alignment() const { return geometry_.buffer_alignment; }

 private:
  RawDisk(std::unique_ptr<BlockDevice> device, const RawDiskGeometry& geometry)
      : device_(std::move(device)), geometry_(geometry) {}

  // One transfer of at most max_transfer_bytes from the position; the caller's memory goes to the
  // device directly when it already covers whole sectors at an aligned address, otherwise it
  // passes through the bounce buffer.
  IoResult<std::size_t> write_pass(std::span<const std::byte> remaining);
  IoResult<std::size_t> read_pass(std::span<std::byte> remaining);
  IoResult<void> read_span(const AlignedSpan& span, std::span<std::byte> window);

  std::unique_ptr<BlockDevice> device_;
  RawDiskGeometry geometry_;
  AlignedBuffer bounce_;
  std::uint64_t position_ = 0;
};

}  // namespace varnok
