/*
 * Caches whole sectors by number and lays them over what a read took from the card. Each write of
 * a sector gets a new generation and a place at the back of the queue that eviction takes from the
 * front. Sector numbers come from the offsets as given, so two offsets that wrap onto the same
 * stored byte are cached apart.
 */
#include "tests/fault/recent_writes.h"

#include <algorithm>
#include <cstring>

namespace varnok::fault {

void RecentWrites::remember(std::uint64_t offset, std::span<const std::byte> source) {
  // A capacity below 512 bytes rounds down to no sectors and turns the cache off.
  if (capacity_sectors_ == 0)
    return;
  const std::uint64_t end = offset + source.size();
  for (std::uint64_t sector = offset / kSectorBytes; sector * kSectorBytes < end; ++sector) {
    const std::uint64_t start = sector * kSectorBytes;
    const std::uint64_t from = std::max(start, offset);
    const std::uint64_t to = std::min(start + kSectorBytes, end);
    auto found = sectors_.find(sector);
    // A partial sector is cached only where its other bytes are known.
    if (found == sectors_.end()) {
      // 1024 bytes written at offset 256 fill sector 1 but only half of sectors 0 and 2, which are
      // skipped unless already cached.
      if (to - from != kSectorBytes)
        continue;
      found = sectors_.emplace(sector, Entry{std::vector<std::byte>(kSectorBytes), 0}).first;
    }
    std::memcpy(found->second.bytes.data() + (from - start), source.data() + (from - offset),
                static_cast<std::size_t>(to - from));
    found->second.generation = ++generation_;
    order_.emplace_back(sector, generation_);
  }
  evict();
}

void RecentWrites::evict() {
  while (sectors_.size() > capacity_sectors_ && !order_.empty()) {
    const auto [sector, generation] = order_.front();
    order_.pop_front();
    const auto found = sectors_.find(sector);
    // With room for two sectors, writing A, B, A, C pops A's first entry as outdated, then erases
    // B, which leaves A and C.
    if (found != sectors_.end() && found->second.generation == generation)
      sectors_.erase(found);
  }
}

void RecentWrites::overlay(std::uint64_t offset, std::span<std::byte> destination) const {
  if (sectors_.empty())
    return;
  const std::uint64_t end = offset + destination.size();
  for (std::uint64_t sector = offset / kSectorBytes; sector * kSectorBytes < end; ++sector) {
    const auto found = sectors_.find(sector);
    if (found == sectors_.end())
      continue;
    const std::uint64_t start = sector * kSectorBytes;
    const std::uint64_t from = std::max(start, offset);
    const std::uint64_t to = std::min(start + kSectorBytes, end);
    std::memcpy(destination.data() + (from - offset), found->second.bytes.data() + (from - start),
                static_cast<std::size_t>(to - from));
  }
}

}  // namespace varnok::fault
