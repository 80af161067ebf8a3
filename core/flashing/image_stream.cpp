#include "core/flashing/image_stream.h"

#include <algorithm>

namespace varnok {
namespace {

bool is_interrupted(const AppError& error) {
  return error.io_error() != nullptr && error.io_error()->kind() == IoKind::Interrupted;
}

}  // namespace

Result<std::size_t> read_full(ImageReader& reader, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto count = reader.read(buffer.subspan(filled));
    if (!count)
      return fail(count.error());
    if (*count == 0)
      break;
    filled += *count;
  }
  return filled;
}

Status skip_image_bytes(ImageReader& reader, std::uint64_t count, std::span<std::byte> scratch) {
  // A raw image, or a stored archive entry, is passed by seeking: finding a wrong byte near the
  // end of a large image then reads only the end.
  if (auto stored = reader.skip_stored(count)) {
    if (!*stored)
      return fail(stored->error());
    if (**stored < count)
      return fail(AppError::verification("read ended before expected verification range"));
    return {};
  }
  std::uint64_t remaining = count;
  while (remaining > 0) {
    std::span<std::byte> piece = scratch.first(std::min<std::uint64_t>(remaining, scratch.size()));
    while (!piece.empty()) {
      const auto read = reader.read(piece);
      if (!read) {
        if (is_interrupted(read.error()))
          continue;
        return fail(read.error());
      }
      if (*read == 0)
        return fail(AppError::verification("read ended before expected verification range"));
      piece = piece.subspan(*read);
      remaining -= *read;
    }
  }
  return {};
}

}  // namespace varnok
