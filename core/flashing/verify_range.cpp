#include "core/flashing/verify_range.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace varnok {

namespace {

// The length of the part of a range at the disk's position that ends on a sector boundary, when
// that part and the rest are worth moving apart.
std::size_t whole_sector_part(const RawDisk& disk, std::size_t length) {
  const std::uint64_t sector = disk.sector_size();
  if (sector == 0 || disk.position() % sector != 0)
    return length;
  const std::size_t whole = length - static_cast<std::size_t>(length % sector);
  return whole == 0 ? length : whole;
}

}  // namespace

Status write_whole_sectors_first(RawDisk& disk, std::span<const std::byte> bytes) {
  const std::size_t whole = whole_sector_part(disk, bytes.size());
  if (auto written = disk.write_all(bytes.first(whole)); !written)
    return written;
  return disk.write_all(bytes.subspan(whole));
}

Status read_written_range(RawDisk& disk, std::span<std::byte> destination) {
  const std::size_t whole = whole_sector_part(disk, destination.size());
  Status read = disk.read_exact(destination.first(whole));
  if (read)
    read = disk.read_exact(destination.subspan(whole));
  if (!read) {
    const IoError* io = read.error().io_error();
    if (io != nullptr && io->kind() == IoKind::EndOfData)
      return fail(AppError::verification("device read ended before expected image size"));
    return read;
  }
  return {};
}

Status compare_written_range(std::span<const std::byte> expected, std::span<const std::byte> actual,
                             std::uint64_t image_offset) {
  // memcmp runs at memory speed; the byte-wise search only runs once a difference is known.
  if (std::memcmp(expected.data(), actual.data(), expected.size()) == 0)
    return {};
  const auto differing = std::mismatch(expected.begin(), expected.end(), actual.begin()).first;
  const auto index = static_cast<std::uint64_t>(differing - expected.begin());
  return fail(AppError::verification("mismatch at byte " + std::to_string(image_offset + index)));
}

Status verify_range(RawDisk& disk, std::span<const std::byte> expected,
                    std::span<std::byte> read_buffer, std::uint64_t image_offset) {
  const std::span<std::byte> actual = read_buffer.first(expected.size());
  if (auto read = read_written_range(disk, actual); !read)
    return read;
  return compare_written_range(expected, actual, image_offset);
}

}  // namespace varnok
