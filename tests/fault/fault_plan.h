#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace varnok::fault {

// Card offsets [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool overlaps(std::uint64_t offset, std::uint64_t length) const {
    return offset < end && begin < offset + length;
  }
  bool contains(std::uint64_t offset) const { return begin <= offset && offset < end; }
  bool holds_whole(std::uint64_t offset, std::uint64_t length) const {
    return begin <= offset && length <= end - offset;
  }
};

// How one simulated card misbehaves; everything absent behaves like a sound card.
struct FaultPlan {
  std::uint64_t reported_size = 0;
  // A counterfeit card stores only this many bytes and wraps every offset around it.
  std::uint64_t real_capacity = 0;
  // The card's content before the run, so that untouched or dropped bytes are told apart.
  std::byte fill{0};
  std::optional<ByteRange> failing_writes;
  std::optional<ByteRange> failing_reads;
  std::optional<ByteRange> dropped_writes;
  // Reads of the last this many bytes written come from a cache, whatever the card stored.
  std::uint64_t write_cache = 0;
  // The card is pulled out once this many bytes went through it (reads and writes).
  std::optional<std::uint64_t> vanish_after;
  // Once a write fell wholly within this range (a file system's own write of a few sectors,
  // which the image's passes never make alone), the next flush waits until the test releases
  // it: every write its caller made before it has then reached the card.
  std::optional<ByteRange> hold_flush_after_write;
};

struct ParsedCommandLine {
  FaultPlan plan;
  std::string mount_point;
};

extern const char* const kUsage;

// Options first, the mount point last.
tl::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string_view> arguments);

}  // namespace varnok::fault
