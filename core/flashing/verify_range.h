#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/app/app_error.h"
#include "core/flashing/engine_threads.h"
#include "core/storage/raw_disk.h"

namespace varnok {

// The most one transfer of the engine moves. A card that still answers then comes back from
// every transfer within moments (0.4 s at 10 MB/s), so a cancel request is met at once and a
// transfer that lasts far longer than the card's pace allows means the card is stuck.
inline constexpr std::size_t kCardTransferBytes = 4 * 1024 * 1024;

// Reads expected.size() bytes from the disk at its position into read_buffer (at least as long)
// and compares them. `image_offset` is where `expected` starts in the image, so a mismatch names
// the byte counted from the start of the image.
// The range moves in transfers of at most kCardTransferBytes, and `stop` is asked between them: a
// stop ends the call as canceled.
Status verify_range(RawDisk& disk, std::span<const std::byte> expected,
                    std::span<std::byte> read_buffer, std::uint64_t image_offset,
                    const StopRequest& stop = {});

// The two halves of verify_range, for a caller that reads the card before the image's bytes
// are at hand. A card that ends early fails with the verification text for it. Like
// write_whole_sectors_first, it moves the whole sectors first.
Status read_written_range(RawDisk& disk, std::span<std::byte> destination,
                          const StopRequest& stop = {});
Status compare_written_range(std::span<const std::byte> expected, std::span<const std::byte> actual,
                             std::uint64_t image_offset);

// Writes `bytes` at the disk's position. From a position on a sector boundary, the whole sectors go
// straight from the caller's memory and only the last partial sector passes through the disk's
// bounce buffer, which so stays one sector long instead of growing to the length of an image's
// odd-sized last chunk on every card.
Status write_whole_sectors_first(RawDisk& disk, std::span<const std::byte> bytes,
                                 const StopRequest& stop = {});

}  // namespace varnok
