#include "core/flashing/verify_range.h"

#include <algorithm>
#include <string>

namespace varnok {

Status verify_range(RawDisk& disk, std::span<const std::byte> expected,
                    std::span<std::byte> read_buffer, std::uint64_t image_offset) {
  const std::span<std::byte> actual = read_buffer.first(expected.size());
  if (auto read = disk.read_exact(actual); !read) {
    const IoError* io = read.error().io_error();
    if (io != nullptr && io->kind() == IoKind::EndOfData)
      return fail(AppError::verification("device read ended before expected image size"));
    return read;
  }
  const auto [wanted, found] = std::mismatch(expected.begin(), expected.end(), actual.begin());
  if (wanted != expected.end()) {
    const auto index = static_cast<std::uint64_t>(wanted - expected.begin());
    return fail(AppError::verification("mismatch at byte " + std::to_string(image_offset + index)));
  }
  return {};
}

}  // namespace varnok
