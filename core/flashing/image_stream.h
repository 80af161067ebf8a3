#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/app/app_error.h"
#include "core/image/image_reader.h"

namespace varnok {

// Opens a new reader at the first byte of the image; every pass over the image calls it again.
using ImageReaderFactory = std::function<Result<std::unique_ptr<ImageReader>>()>;

// Reads until the buffer is full or the image ends; the count is short only at the end.
Result<std::size_t> read_full(ImageReader& reader, std::span<std::byte> buffer);

// Reads and drops the first `count` bytes in pieces of `scratch.size()`. An image that ends
// first fails with the verification text of a range that could not be reached.
Status skip_image_bytes(ImageReader& reader, std::uint64_t count, std::span<std::byte> scratch);

}  // namespace varnok
