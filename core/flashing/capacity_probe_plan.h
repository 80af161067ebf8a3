#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnok {

// The length of one probe block: a flash page, or one sector where sectors are larger.
inline constexpr std::uint64_t kProbeBlockBytes = 4096;
// The most blocks a probe writes one by one. Each small write costs a slow card about 20 ms, so
// this many keep the whole probe of a sound card, filler and read-back included, under two
// seconds.
inline constexpr std::uint64_t kProbeBlockBudget = 32;
// How much a card is written after the probe's blocks and before they are read for the last time
// (by the probe's filler and the image together): more than a counterfeit card's cache of recent
// writes holds, so that a card that keeps nothing cannot answer from that cache.
inline constexpr std::uint64_t kCacheFlushBytes = 40 * 1024 * 1024;

// Where the image's header goes, which the engine writes last: the filler leaves it alone.
inline constexpr std::uint64_t kProbeHeaderBytes = 16 * 1024 * 1024;
// The least filler, however large the image: a block that wraps into it is caught by the probe
// itself, before the image is written, and shows the real size.
inline constexpr std::uint64_t kLeastFillerBytes = 16 * 1024 * 1024;

std::uint64_t probe_block_length(std::uint64_t sector_size);

// Where and how the capacity probe writes a card reporting `capacity` bytes for an image of
// `image_size` bytes.
//
// A counterfeit card keeps R bytes and maps a write at offset p >= R onto p mod R (the usual
// wrap), drops it, or fails it. The probe first writes its blocks (highest first), then fills
// [filler_begin, filler_end) with sectors of the run as well: a block whose p mod R lies in the
// filler is overwritten there and reads back as the filler sector of that offset, which shows R.
// A block at p so catches every R in (p - filler_end, p - filler_begin]; a card keeping less than
// the filler's length overwrites all it keeps with the filler itself. The blocks are:
// - the card's last block, which catches any card that keeps less than it reports;
// - one just past each power of two (by the filler's start), where most counterfeit cards wrap;
// - a grid from the filler's end, one filler length less a block apart where the budget allows
//   it (`covers_card`), else spread as evenly as kProbeBlockBudget allows: then wraps between the
//   grid's blocks can go unseen by the probe, and the card's capacity is only partly checked
//   (the image then overwrites more, and the recheck after it may still see a lost block).
struct ProbePlan {
  std::vector<std::uint64_t> positions;  // ascending, without overlaps, each inside the card
  // The filler: after the header area (which the engine zeroes first anyway), block-aligned; no
  // position lies below its end.
  std::uint64_t filler_begin = 0;
  std::uint64_t filler_end = 0;
  bool covers_card = true;
};

ProbePlan plan_probe(std::uint64_t capacity, std::uint64_t block_length, std::uint64_t image_size);

// The positions of plan_probe.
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
  // For a lost block that read back as the run's block of another position: that position.
  std::optional<std::uint64_t> reads_as;
};

// What the outcomes (ascending by position) show about the card.
struct ProbeVerdict {
  enum class Kind {
    Sound,         // every block held (failed ones aside, see FailingAt)
    Counterfeit,   // a block read back as another: the card wraps; `at` is the lowest such block
    LosesWrites,   // a block read back otherwise, with no sign of a wrap; `at` is the lowest
    StopsStoring,  // every block from `at` up failed, and some block below held
    FailingAt,     // a block failed with blocks above it held: an I/O error at `at`
  };
  Kind kind = Kind::Sound;
  std::uint64_t at = 0;
  // Counterfeit: the real size the alias shows, when the block read back as one below it.
  std::optional<std::uint64_t> wraps_at;
};

ProbeVerdict judge_probe(std::span<const ProbeOutcome> outcomes);

}  // namespace varnok
