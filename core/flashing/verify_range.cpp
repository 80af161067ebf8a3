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

// Calls `move` for each piece of `bytes` of at most kCardTransferBytes, asking `stop` before every
// piece but the first. The pieces end on multiples of the transfer size, which is a whole number
// of any sector.
template <typename Byte, typename Move>
Status in_transfers(std::span<Byte> bytes, const StopRequest& stop, Move move) {
  std::size_t done = 0;
  do {
    if (done > 0 && stop && stop())
      return fail(AppError::flash_canceled());
    const std::size_t piece = std::min(kCardTransferBytes, bytes.size() - done);
    if (auto moved = move(bytes.subspan(done, piece)); !moved)
      return moved;
    done += piece;
  } while (done < bytes.size());
  return {};
}

}  // namespace

Status write_whole_sectors_first(RawDisk& disk, std::span<const std::byte> bytes,
                                 const StopRequest& stop) {
  return in_transfers(bytes, stop, [&disk](std::span<const std::byte> piece) -> Status {
    const std::size_t whole = whole_sector_part(disk, piece.size());
    if (auto written = disk.write_all(piece.first(whole)); !written)
      return written;
    return disk.write_all(piece.subspan(whole));
  });
}

Status read_written_range(RawDisk& disk, std::span<std::byte> destination,
                          const StopRequest& stop) {
  Status read = in_transfers(destination, stop, [&disk](std::span<std::byte> piece) -> Status {
    const std::size_t whole = whole_sector_part(disk, piece.size());
    if (auto whole_sectors = disk.read_exact(piece.first(whole)); !whole_sectors)
      return whole_sectors;
    return disk.read_exact(piece.subspan(whole));
  });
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
                    std::span<std::byte> read_buffer, std::uint64_t image_offset,
                    const StopRequest& stop) {
  const std::span<std::byte> actual = read_buffer.first(expected.size());
  if (auto read = read_written_range(disk, actual, stop); !read)
    return read;
  return compare_written_range(expected, actual, image_offset);
}

}  // namespace varnok
