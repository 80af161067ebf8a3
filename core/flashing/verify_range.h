#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/app/app_error.h"
#include "core/storage/raw_disk.h"

namespace varnok {

// Reads expected.size() bytes from the disk at its position into read_buffer (at least as long)
// and compares them. `image_offset` is where `expected` starts in the image, so a mismatch names
// the byte counted from the start of the image.
Status verify_range(RawDisk& disk, std::span<const std::byte> expected,
                    std::span<std::byte> read_buffer, std::uint64_t image_offset);

// The two halves of verify_range, for a caller that reads the card before the image's bytes
// are at hand. A card that ends early fails with the verification text for it.
Status read_written_range(RawDisk& disk, std::span<std::byte> destination);
Status compare_written_range(std::span<const std::byte> expected, std::span<const std::byte> actual,
                             std::uint64_t image_offset);

}  // namespace varnok
