/*
 * Keeps a card's content in memory and passes each transfer through the plan's faults. Reads and
 * writes check for a vanished card, clip to the reported size, test the failing ranges and count
 * against the vanish limit before they touch any bytes. Writes go to the store, where they may be
 * dropped or wrapped, and to the cache of recent writes, which reads lay over the store. The
 * private helpers take no lock and rely on their callers holding the mutex.
 */
#include "tests/fault/faulty_card.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnok::fault {
namespace {

// The error of every call once the card is gone, as a removed device answers.
constexpr int kGone = ENXIO;

// Clips a transfer to the card's reported end.
std::size_t clipped(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  // Has to come first: the unsigned size - offset would wrap to a huge length past the end.
  if (offset >= size)
    return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
}

}  // namespace

FaultyCard::FaultyCard(const FaultPlan& plan)
    : plan_(plan),
      stored_(static_cast<std::size_t>(plan.real_capacity), plan.fill),
      recent_writes_(plan.write_cache) {}

bool FaultyCard::vanished() const {
  std::lock_guard lock(mutex_);
  return vanished_;
}

// With a limit of 1000 and 600 bytes already through, a transfer of 600 gets 400 and the card is
// gone. Reaching the limit exactly does not remove it; the next transfer that is not empty does.
std::size_t FaultyCard::admit(std::size_t length) {
  if (plan_.vanish_after && *plan_.vanish_after - transferred_ < length) {
    const auto allowed = static_cast<std::size_t>(*plan_.vanish_after - transferred_);
    transferred_ = *plan_.vanish_after;
    vanished_ = true;
    return allowed;
  }
  transferred_ += length;
  return length;
}

FaultyCard::Transfer FaultyCard::read(std::uint64_t offset, std::span<std::byte> destination) {
  std::lock_guard lock(mutex_);
  if (vanished_)
    return tl::unexpected(kGone);
  const std::size_t length = clipped(offset, destination.size(), plan_.reported_size);
  // Tested before admit, so a transfer that fails here does not count towards the vanish limit.
  if (plan_.failing_reads && plan_.failing_reads->overlaps(offset, length))
    return tl::unexpected(EIO);
  if (admit(length) != length)
    return tl::unexpected(kGone);
  // The overlay has to come second, or the stored bytes would cover the cached ones.
  load(offset, destination.first(length));
  recent_writes_.overlay(offset, destination.first(length));
  return length;
}

FaultyCard::Transfer FaultyCard::write(std::uint64_t offset, std::span<const std::byte> source) {
  std::lock_guard lock(mutex_);
  if (vanished_)
    return tl::unexpected(kGone);
  if (offset >= plan_.reported_size && !source.empty())
    return tl::unexpected(ENOSPC);
  const std::size_t length = clipped(offset, source.size(), plan_.reported_size);
  if (plan_.failing_writes && plan_.failing_writes->overlaps(offset, length))
    return tl::unexpected(EIO);
  const std::size_t admitted = admit(length);
  // A card pulled out in the middle of a transfer keeps what reached it before.
  store(offset, source.first(admitted));
  // Dropped bytes are remembered too, so they read back right until the cache evicts them.
  recent_writes_.remember(offset, source.first(admitted));
  if (admitted != length)
    return tl::unexpected(kGone);
  return length;
}

tl::expected<void, int> FaultyCard::flush() {
  std::lock_guard lock(mutex_);
  if (vanished_)
    return tl::unexpected(kGone);
  return {};
}

// Dropped ranges are compared with offsets before wrapping. With 4096:8192 dropped, 8192 bytes
// written at 2048 are stored for 2048 bytes, skipped for 4096 and stored again for the last 2048.
void FaultyCard::store(std::uint64_t offset, std::span<const std::byte> source) {
  std::size_t done = 0;
  while (done < source.size()) {
    const std::uint64_t position = offset + done;
    std::size_t piece = source.size() - done;
    if (const auto& dropped = plan_.dropped_writes) {
      if (dropped->contains(position)) {
        done += static_cast<std::size_t>(std::min<std::uint64_t>(piece, dropped->end - position));
        continue;
      }
      if (position < dropped->begin)
        piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, dropped->begin - position));
    }
    const auto wrapped = static_cast<std::size_t>(position % stored_.size());
    // A piece stops at the end of the store; the next one goes on at its start.
    piece = std::min(piece, stored_.size() - wrapped);
    std::memcpy(stored_.data() + wrapped, source.data() + done, piece);
    done += piece;
  }
}

void FaultyCard::load(std::uint64_t offset, std::span<std::byte> destination) const {
  std::size_t done = 0;
  while (done < destination.size()) {
    const auto wrapped = static_cast<std::size_t>((offset + done) % stored_.size());
    const std::size_t piece = std::min(destination.size() - done, stored_.size() - wrapped);
    std::memcpy(destination.data() + done, stored_.data() + wrapped, piece);
    done += piece;
  }
}

// Skips the cache, the failing ranges and the vanish count, so checking the outcome neither
// changes it nor stops working once the card is gone.
std::size_t FaultyCard::read_stored(std::uint64_t offset, std::span<std::byte> destination) const {
  std::lock_guard lock(mutex_);
  const std::size_t length = clipped(offset, destination.size(), stored_.size());
  std::memcpy(destination.data(), stored_.data() + offset, length);
  return length;
}

}  // namespace varnok::fault
