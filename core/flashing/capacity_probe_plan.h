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
// The most blocks of the grid above the image, however large the card and small the image.
inline constexpr std::uint64_t kMostBlocksAboveImage = 1000;

std::uint64_t probe_block_length(std::uint64_t sector_size);

// The step of the grid above an image of `image_size` bytes: at most the image less two blocks, so
// that on a card wrapping anywhere between the image's end and the last grid block one block lands
// wholly inside the image, where writing the image overwrites it; but no finer than
// kMostBlocksAboveImage blocks spread over the rest of the card.
std::uint64_t grid_step_above_image(std::uint64_t capacity, std::uint64_t block_length,
                                    std::uint64_t image_size);

// Where the capacity probe puts its blocks on a card reporting `capacity` bytes for an image of
// `image_size` bytes, ascending, without overlaps, each whole inside the card:
// - a grid whose step is a power of two, so that a card wrapping at any multiple of the step
//   stores a block from above its real size over another block below it;
// - each power of two from kSmallestProbedWrap up, and the block just before it, where cards
//   that ignore high address bits wrap and where their real capacity ends;
// - a grid from the image's end up at grid_step_above_image, for wraps at any other size: the
//   block that lands inside the image is found overwritten when the blocks past the image are
//   read again before the header goes on;
// - the card's last block, which catches any card that keeps less than it reports.
std::vector<std::uint64_t> plan_probe_positions(std::uint64_t capacity, std::uint64_t block_length,
                                                std::uint64_t image_size);

// What reading back one probed block showed.
enum class BlockState {
  Held,    // read back as written
  Lost,    // read back, but not as written: evidence that the card does not keep it
  Failed,  // the card reported an error writing or reading it: no evidence either way
};

struct ProbeOutcome {
  std::uint64_t position = 0;
  BlockState state = BlockState::Held;
};

// How much a card that lost a block is shown to keep: the end of the highest held block below the
// lowest lost one (0 when there is none). A wrapping card lets a block above its real size read
// back right once a lower one overwrote its twin, so a block above a lost one proves nothing;
// a failed block proves nothing at all. Absent when no block was lost. `outcomes` are ascending by
// position.
std::optional<std::uint64_t> kept_capacity(std::span<const ProbeOutcome> outcomes,
                                           std::uint64_t block_length);

}  // namespace varnok
