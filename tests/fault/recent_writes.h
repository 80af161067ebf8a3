#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

namespace varnok::fault {

// The last sectors written to a card, as a counterfeit card's controller keeps them in a cache
// and answers reads from it: recent writes read back right whatever the flash behind them
// stored. Oldest sectors leave first once more than the cache's size was written.
class RecentWrites {
 public:
  static constexpr std::uint64_t kSectorBytes = 512;

  explicit RecentWrites(std::uint64_t capacity_bytes)
      : capacity_sectors_(capacity_bytes / kSectorBytes) {}

  void remember(std::uint64_t offset, std::span<const std::byte> source);
  // Replaces the bytes of `destination` (read from `offset`) that the cache holds.
  void overlay(std::uint64_t offset, std::span<std::byte> destination) const;

 private:
  struct Entry {
    std::vector<std::byte> bytes;
    std::uint64_t generation = 0;
  };

  void evict();

  std::uint64_t capacity_sectors_;
  std::unordered_map<std::uint64_t, Entry> sectors_;
  // Sectors in the order they were written, with the generation of that write; a sector written
  // again appears twice, and only its latest entry counts.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;
  std::uint64_t generation_ = 0;
};

}  // namespace varnok::fault
