/*
 * Offers reads and writes of any byte range on a device that is addressed in whole sectors.
 * write_all and read_exact loop over passes; each pass plans an aligned span from the shared
 * position, moves one chunk directly or through the shared bounce buffer, and returns how many of
 * the caller's bytes it covered. The loops advance the position only after a pass has succeeded,
 * so an interrupted pass is repeated from the same place.
 */
#include "core/storage/raw_disk.h"

#include <algorithm>
#include <cstring>

namespace varnok {
namespace {

bool is_interrupted(const IoError& error) {
  return error.kind() == IoKind::Interrupted;
}

tl::unexpected<IoError> io_failure(IoKind kind, const char* text) {
  return tl::unexpected(IoError::custom(kind, text));
}

}  // namespace

Result<RawDiskGeometry> probe_raw_disk_geometry(DeviceOpener& opener,
                                                const std::filesystem::path& device_path) {
  auto device = opener.open(device_path, DeviceAccess::ProbeReadOnly);
  if (!device)
    return fail(AppError::io(device.error()));
  const auto measured = (*device)->measure();
  if (!measured)
    return fail(AppError::io(measured.error()));
  return geometry_from_measurements(*measured);
}

Result<RawDisk> RawDisk::open(DeviceOpener& opener, const std::filesystem::path& device_path,
                              const RawDiskGeometry& geometry) {
  auto device = opener.open(device_path, DeviceAccess::ReadWriteUnbuffered);
  if (!device)
    return fail(AppError::io(device.error()));
  // Checked before the object exists, so a RawDisk obtained here carries a geometry that passed
  // validation, even though the caller supplied it.
  if (auto valid = validate_raw_disk_geometry(geometry); !valid)
    return fail(valid.error());
  return RawDisk(std::move(*device), geometry);
}

Status RawDisk::write_all(std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::span<const std::byte> remaining = bytes.subspan(done);
    // set_position accepts positions past the capacity, so that case is tested first; otherwise
    // the unsigned subtraction would wrap to a huge number. With capacity 1000 and position 900,
    // 100 bytes fit and 101 are refused.
    const std::uint64_t capacity = geometry_.capacity_bytes;
    // Refusing the whole rest up front means a range too long for the card writes nothing more.
    if (position_ > capacity || capacity - position_ < remaining.size()) {
      return fail(AppError::io(
          IoError::custom(IoKind::WriteZero, "Image write exceeds the SD card capacity")));
    }
    auto written = write_pass(remaining);
    if (!written) {
      if (is_interrupted(written.error()))
        continue;
      return fail(AppError::io(written.error()));
    }
    done += *written;
    position_ += *written;
  }
  return {};
}

IoResult<std::size_t> RawDisk::write_pass(std::span<const std::byte> remaining) {
  const AlignedSpan span = plan_aligned_span(geometry_.sector_size, position_, remaining.size());
  std::span<const std::byte> outgoing;
  if (span.covers_whole_sectors() &&
      is_aligned_address(remaining.data(), geometry_.buffer_alignment)) {
    outgoing = remaining.first(span.chunk_len);
  } else {
    // Also taken for whole sectors at an unaligned address; then the copy below fills the window
    // completely and no read is needed first.
    auto window = bounce_.window(span.aligned_len, geometry_.buffer_alignment);
    if (!window)
      return tl::unexpected(window.error());
    // The sectors at the ends of the range are shared with bytes the caller did not give; read
    // them first so those bytes keep what the device holds.
    if (!span.covers_whole_sectors()) {
      if (auto read = read_span(span, *window); !read)
        return tl::unexpected(read.error());
    }
    // With 512-byte sectors and position 700, 100 bytes lie in the sector starting at 512, so they
    // go to offset 188 of the window.
    std::memcpy(window->data() + span.lead_in, remaining.data(), span.chunk_len);
    outgoing = *window;
  }
  const auto written = device_->write_at(span.aligned_start, outgoing);
  if (!written)
    return tl::unexpected(written.error());
  if (*written != span.aligned_len)
    return io_failure(IoKind::WriteZero, "Raw disk returned a short sector write");
  // Counts the caller's bytes, not the sector bytes written: 100 in that example, not 512.
  // Returning aligned_len would make write_all skip data.
  return span.chunk_len;
}

Status RawDisk::read_exact(std::span<std::byte> destination) {
  std::size_t done = 0;
  while (done < destination.size()) {
    const std::uint64_t capacity = geometry_.capacity_bytes;
    // Unlike write_all, a range that is too long is not refused up front: with capacity 1000 and
    // position 900, a 150-byte read fills the first 100 bytes, moves the position to 1000 and then
    // fails here.
    if (position_ >= capacity)
      return fail(AppError::io(IoError::end_of_data()));
    const std::uint64_t readable =
        std::min<std::uint64_t>(destination.size() - done, capacity - position_);
    auto read = read_pass(destination.subspan(done, readable));
    if (!read) {
      if (is_interrupted(read.error()))
        continue;
      return fail(AppError::io(read.error()));
    }
    done += *read;
    position_ += *read;
  }
  return {};
}

IoResult<std::size_t> RawDisk::read_pass(std::span<std::byte> remaining) {
  const AlignedSpan span = plan_aligned_span(geometry_.sector_size, position_, remaining.size());
  if (span.covers_whole_sectors() &&
      is_aligned_address(remaining.data(), geometry_.buffer_alignment)) {
    // Relies on chunk_len being equal to aligned_len for whole sectors, since read_span takes
    // aligned_len bytes from the window it is given.
    if (auto read = read_span(span, remaining.first(span.chunk_len)); !read)
      return tl::unexpected(read.error());
    return span.chunk_len;
  }
  auto window = bounce_.window(span.aligned_len, geometry_.buffer_alignment);
  if (!window)
    return tl::unexpected(window.error());
  if (auto read = read_span(span, *window); !read)
    return tl::unexpected(read.error());
  std::memcpy(remaining.data(), window->data() + span.lead_in, span.chunk_len);
  return span.chunk_len;
}

// Retries interruptions itself, so an interrupted read ahead of a partial-sector write does not
// restart the whole pass. The window must hold at least aligned_len bytes.
IoResult<void> RawDisk::read_span(const AlignedSpan& span, std::span<std::byte> window) {
  for (;;) {
    const auto read = device_->read_at(span.aligned_start, window.first(span.aligned_len));
    if (!read) {
      if (is_interrupted(read.error()))
        continue;
      return tl::unexpected(read.error());
    }
    if (*read != span.aligned_len)
      return io_failure(IoKind::EndOfData, "Raw disk returned a short sector read");
    return {};
  }
}

Status RawDisk::flush() {
  if (auto flushed = device_->flush(); !flushed)
    return fail(AppError::io(flushed.error()));
  return {};
}

}  // namespace varnok
