/*
 * Rounds a byte range out to whole sectors within one transfer, by plain arithmetic on offsets.
 */
#include "core/storage/aligned_span.h"

#include <algorithm>

namespace varnok {

AlignedSpan plan_aligned_span(std::uint64_t sector_size, std::uint64_t position,
                              std::uint64_t requested) {
  AlignedSpan span;
  span.lead_in = position % sector_size;
  span.aligned_start = position - span.lead_in;
  // Taking lead_in off the cap keeps aligned_len within it too. With 512-byte sectors, position
  // 1000 and 100 bytes give lead_in 488, aligned_start 512 and aligned_len 1024.
  span.chunk_len = std::min(max_transfer_bytes - span.lead_in, requested);
  const std::uint64_t covered = span.lead_in + span.chunk_len;
  span.aligned_len = (covered + sector_size - 1) / sector_size * sector_size;
  return span;
}

}  // namespace varnok
