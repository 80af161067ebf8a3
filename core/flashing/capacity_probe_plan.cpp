/*
 * Computes where probe blocks go and what their outcomes prove, without touching a disk.
 * plan_probe_positions gathers candidates from two grids, the powers of two and the card's end,
 * then sorts them and drops overlaps. kept_capacity later walks the outcomes in the same ascending
 * order.
 */
#include "core/flashing/capacity_probe_plan.h"

#include <algorithm>
#include <bit>

namespace varnok {
namespace {

// For 32,000,000,000 bytes, a 64th is 500,000,000, rounded up to the power of two 536,870,912,
// which gives 60 blocks.
std::uint64_t spread_step(std::uint64_t capacity, std::uint64_t block_length) {
  const std::uint64_t wanted = (capacity + kProbeSpreadBlocks - 1) / kProbeSpreadBlocks;
  return std::max(std::bit_ceil(std::max<std::uint64_t>(wanted, 1)), block_length);
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

void add_if_inside(std::vector<std::uint64_t>& positions, std::uint64_t position,
                   std::uint64_t capacity, std::uint64_t block_length) {
  // The first test keeps the subtraction from wrapping below zero.
  if (position <= capacity && capacity - position >= block_length)
    positions.push_back(position);
}

void add_grid(std::vector<std::uint64_t>& positions, std::uint64_t start, std::uint64_t step,
              std::uint64_t capacity, std::uint64_t block_length) {
  for (std::uint64_t position = start; position <= capacity && capacity - position >= block_length;
       position += step) {
    positions.push_back(position);
    // Leaving before the step would pass the capacity also keeps the position from overflowing.
    if (capacity - position < step)
      break;
  }
}

}  // namespace

std::uint64_t probe_block_length(std::uint64_t sector_size) {
  return std::max(kProbeBlockBytes, sector_size);
}

std::uint64_t grid_step_above_image(std::uint64_t capacity, std::uint64_t block_length,
                                    std::uint64_t image_size) {
  const std::uint64_t start = round_up(image_size, block_length);
  const std::uint64_t rest = capacity > start ? capacity - start : 0;
  const std::uint64_t fitting = image_size / block_length * block_length;
  // Two blocks less: a grid block dropped for overlapping another leaves that one within a block.
  const std::uint64_t by_image =
      fitting > 2 * block_length ? fitting - 2 * block_length : block_length;
  const std::uint64_t bounded =
      round_up((rest + kMostBlocksAboveImage - 1) / kMostBlocksAboveImage, block_length);
  // The larger step wins: a 10 MiB image on a 32 GiB card with 4096-byte blocks gives 10,477,568
  // from the image but 34,353,152 from the block limit. The block length as a floor keeps the step
  // above zero.
  return std::max({by_image, bounded, block_length});
}

std::vector<std::uint64_t> plan_probe_positions(std::uint64_t capacity, std::uint64_t block_length,
                                                std::uint64_t image_size) {
  std::vector<std::uint64_t> candidates;
  if (block_length == 0 || capacity < block_length)
    return candidates;
  add_grid(candidates, 0, spread_step(capacity, block_length), capacity, block_length);
  // Starting no lower than the block length keeps `power - block_length` from wrapping below zero.
  for (std::uint64_t power = std::max(kSmallestProbedWrap, std::bit_ceil(block_length));
       power < capacity; power *= 2) {
    add_if_inside(candidates, power - block_length, capacity, block_length);
    add_if_inside(candidates, power, capacity, block_length);
    if (power > capacity / 2)
      break;
  }
  add_grid(candidates, round_up(image_size, block_length),
           grid_step_above_image(capacity, block_length, image_size), capacity, block_length);
  candidates.push_back(capacity - block_length);
  std::sort(candidates.begin(), candidates.end());
  // From the top down, so the card's last block is always kept; a block overlapping the one
  // above it is dropped.
  std::vector<std::uint64_t> positions;
  // Duplicates go the same way: with 4096-byte blocks and 12288 kept, a second 12288 and 10000 are
  // dropped, while 8192 ends exactly at 12288 and stays.
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    if (positions.empty() || *candidate + block_length <= positions.back())
      positions.push_back(*candidate);
  }
  std::reverse(positions.begin(), positions.end());
  return positions;
}

std::optional<std::uint64_t> kept_capacity(std::span<const ProbeOutcome> outcomes,
                                           std::uint64_t block_length) {
  // Failed blocks neither raise the figure nor end the walk: with 4096-byte blocks, Held at 0,
  // Failed at 4096, Held at 8192 and Lost at 16384 give 12288.
  std::uint64_t kept = 0;
  for (const ProbeOutcome& outcome : outcomes) {
    if (outcome.state == BlockState::Lost)
      return kept;
    if (outcome.state == BlockState::Held)
      kept = outcome.position + block_length;
  }
  return std::nullopt;
}

}  // namespace varnok
