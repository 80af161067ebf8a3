#include "core/flashing/capacity_probe_plan.h"

#include <algorithm>
#include <bit>

namespace varnok {
namespace {

std::uint64_t grid_step(std::uint64_t capacity, std::uint64_t block_length) {
  const std::uint64_t wanted = (capacity + kProbeSpreadBlocks - 1) / kProbeSpreadBlocks;
  return std::max(std::bit_ceil(std::max<std::uint64_t>(wanted, 1)), block_length);
}

void add_if_inside(std::vector<std::uint64_t>& positions, std::uint64_t position,
                   std::uint64_t capacity, std::uint64_t block_length) {
  if (position <= capacity && capacity - position >= block_length)
    positions.push_back(position);
}

}  // namespace

std::uint64_t probe_block_length(std::uint64_t sector_size) {
  return std::max(kProbeBlockBytes, sector_size);
}

std::vector<std::uint64_t> plan_probe_positions(std::uint64_t capacity,
                                                std::uint64_t block_length) {
  std::vector<std::uint64_t> candidates;
  if (block_length == 0 || capacity < block_length)
    return candidates;
  const std::uint64_t step = grid_step(capacity, block_length);
  for (std::uint64_t position = 0; capacity - position >= block_length; position += step) {
    candidates.push_back(position);
    if (capacity - position < step)
      break;
  }
  for (std::uint64_t power = std::max(kSmallestProbedWrap, std::bit_ceil(block_length));
       power < capacity; power *= 2) {
    add_if_inside(candidates, power - block_length, capacity, block_length);
    add_if_inside(candidates, power, capacity, block_length);
    if (power > capacity / 2)
      break;
  }
  candidates.push_back(capacity - block_length);
  std::sort(candidates.begin(), candidates.end());
  // From the top down, so the card's last block is always kept; a block overlapping the one
  // above it is dropped.
  std::vector<std::uint64_t> positions;
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    if (positions.empty() || *candidate + block_length <= positions.back())
      positions.push_back(*candidate);
  }
  std::reverse(positions.begin(), positions.end());
  return positions;
}

std::optional<std::uint64_t> kept_capacity(std::span<const ProbeOutcome> outcomes,
                                           std::uint64_t block_length) {
  std::uint64_t kept = 0;
  for (const ProbeOutcome& outcome : outcomes) {
    if (!outcome.held)
      return kept;
    kept = outcome.position + block_length;
  }
  return std::nullopt;
}

}  // namespace varnok
