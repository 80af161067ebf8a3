#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnok {

// The length of one probe block: a flash page, or one sector where sectors are larger.
inline constexpr std::uint64_t kProbeBlockBytes = 4096;
// The evenly spread blocks: at least half this many and at most this many, whatever the size.
inline constexpr std::uint64_t kProbeSpreadBlocks = 64;
// Counterfeit cards wrap at a power of two of at least this size.
inline constexpr std::uint64_t kSmallestProbedWrap = 1024 * 1024;

std::uint64_t probe_block_length(std::uint64_t sector_size);

// Where the capacity probe puts its blocks on a card reporting `capacity` bytes, ascending,
// without overlaps, each whole inside the card:
// - a grid whose step is a power of two, so that a card wrapping at any multiple of the step
//   stores a block from above its real size over another block below it;
// - each power of two from kSmallestProbedWrap up, and the block just before it, where cards
//   that ignore high address bits wrap and where their real capacity ends;
// - the card's last block, which catches any card that keeps less than it reports.
// At most a few hundred blocks, however large the card.
std::vector<std::uint64_t> plan_probe_positions(std::uint64_t capacity, std::uint64_t block_length);

// One probed block and whether it read back as written.
struct ProbeOutcome {
  std::uint64_t position = 0;
  bool held = false;
};

// How much a card that lost a block is shown to keep: the end of the highest block below the
// lowest lost one (0 when that is the first). A wrapping card lets a block above its real size
// read back right once a lower one overwrote its twin, so a block above a lost one proves
// nothing. Absent when no block was lost. `outcomes` are ascending by position.
std::optional<std::uint64_t> kept_capacity(std::span<const ProbeOutcome> outcomes,
                                           std::uint64_t block_length);

}  // namespace varnok
