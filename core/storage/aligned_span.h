#pragma once

#include <cstdint>

namespace varnok {

// Upper bound for one device transfer, for the sector size and for the buffer alignment.
inline constexpr std::uint64_t max_transfer_bytes = 16ull * 1024 * 1024;

// One planned transfer: the sectors that cover a byte range starting at some position, cut to at
// most max_transfer_bytes.
struct AlignedSpan {
  std::uint64_t aligned_start = 0;  // device offset of the first sector touched
  std::uint64_t lead_in = 0;        // bytes between aligned_start and the requested position
  std::uint64_t chunk_len = 0;      // bytes of caller data moved by this transfer
  std::uint64_t aligned_len = 0;    // lead_in + chunk_len raised to whole sectors

  // Whole sectors are moved without first reading what the device holds.
  bool covers_whole_sectors() const { return lead_in == 0 && chunk_len == aligned_len; }

  bool operator==(const AlignedSpan&) const = default;
};

// sector_size must be a validated sector size (a power of two, at most max_transfer_bytes).
AlignedSpan plan_aligned_span(std::uint64_t sector_size, std::uint64_t position,
                              std::uint64_t requested);

}  // namespace varnok
