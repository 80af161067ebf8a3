/*
 * Simulates a storage card that reports one capacity and may really hold less, so that code
 * working through DeviceOpener and BlockDevice can run against it without hardware. Opening kPath
 * gives a handle that passes each read and write to the card that made it, so the stored sectors,
 * the clock and the byte count are shared by its handles and outlast them. A write goes sector by
 * sector through store, which applies the PastRealSize rule, and a read finds its sectors through
 * sector_at, which applies the matching rule.
 */
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/storage/block_device.h"

namespace varnok::testing {

// How a simulated card treats what lies past the capacity it really has.
enum class PastRealSize {
  Wraps,      // offsets wrap at the real size, so writes there land on the start
  Drops,      // writes there are dropped; reads return zeros
  Fails,      // transfers there fail with EIO
  CachedOnly  // writes there are kept only among the most recent `cache_bytes` written
};

struct SimulatedCardModel {
  std::uint64_t reported = 0;
  // Under Wraps this is the divisor for offsets, so it must not be zero, and it must be a multiple
  // of kSector for wrapped writes to land on the keys that reads look up.
  std::optional<std::uint64_t> real;  // none: a genuine card
  PastRealSize past = PastRealSize::Wraps;
  // Matters under CachedOnly alone; with 0 each sector is evicted as soon as it is stored.
  std::uint64_t cache_bytes = 0;
  // What a transfer costs the card: a fixed latency per call and a rate per byte.
  double write_call_seconds = 0.020;
  double read_call_seconds = 0.001;
  double write_bytes_per_second = 20e6;
  double read_bytes_per_second = 40e6;
};

// A card held in memory sector by sector, with a clock of what its transfers would have cost a
// real card of the model. A card of terabytes costs only the sectors written.
class SimulatedCard final : public DeviceOpener {
 public:
  static constexpr std::uint64_t kSector = 512;
  static constexpr const char* kPath = "/dev/simulated-card";

  explicit SimulatedCard(SimulatedCardModel model) : model_(model) {}

  double seconds() const { return seconds_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess) override {
    if (path != kPath)
      return tl::unexpected(IoError::from_errno(ENOENT));
    // The handle keeps a reference to this card, so the card must outlive it. The access mode is
    // ignored: any handle can write.
    return std::make_unique<Handle>(*this);
  }

 private:
  using Sector = std::array<std::byte, kSector>;

  class Handle final : public BlockDevice {
   public:
    explicit Handle(SimulatedCard& card) : card_(card) {}
    IoResult<DeviceMeasurements> measure() override {
      DeviceMeasurements measured;
      measured.logical_sector_size = kSector;
      measured.length_bytes = static_cast<std::int64_t>(card_.model_.reported);
      measured.physical_sector_size = kSector;
      measured.buffer_alignment_requirement = kSector;
      return measured;
    }
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
      return card_.read(offset, buffer);
    }
    IoResult<std::size_t> write_at(std::uint64_t offset,
                                   std::span<const std::byte> bytes) override {
      return card_.write(offset, bytes);
    }
    // Nothing is buffered in the handle, so there is nothing to do; the CachedOnly cache stays as
    // it is.
    IoResult<void> flush() override { return {}; }

   private:
    SimulatedCard& card_;
  };

  // The first offset past the end counts as past: with real = 1024, 512 is inside and 1024 is not.
  // Without a real size the answer is false for every offset.
  bool past_real(std::uint64_t offset) const { return model_.real && offset >= *model_.real; }

  IoResult<std::size_t> write(std::uint64_t offset, std::span<const std::byte> bytes) {
    // The clock is charged before the checks, so a refused call costs time too. With the defaults,
    // 2,048,000 bytes take 0.020 + 0.1024 = 0.1224 s.
    seconds_ += model_.write_call_seconds +
                static_cast<double>(bytes.size()) / model_.write_bytes_per_second;
    if (offset % kSector != 0 || bytes.size() % kSector != 0 ||
        offset + bytes.size() > model_.reported) {
      return tl::unexpected(IoError::from_errno(EINVAL));
    }
    // The whole range is checked before anything is stored, so a write that straddles the real end
    // fails with no sector changed and bytes_written_ untouched.
    for (std::size_t at = 0; at < bytes.size(); at += kSector) {
      const std::uint64_t lba = offset + at;
      if (past_real(lba) && model_.past == PastRealSize::Fails)
        return tl::unexpected(IoError::from_errno(EIO));
    }
    bytes_written_ += bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += kSector) {
      Sector sector;
      std::memcpy(sector.data(), bytes.data() + at, kSector);
      store(offset + at, sector);
    }
    return bytes.size();
  }

  void store(std::uint64_t lba, const Sector& sector) {
    if (!past_real(lba)) {
      sectors_[lba] = sector;
    } else if (model_.past == PastRealSize::Wraps) {
      // With real = 1024, a write at 1536 replaces the sector at 512.
      sectors_[lba % *model_.real] = sector;
    }
    // Writes inside the real size enter the cache too, so they push out sectors held past it.
    if (model_.past == PastRealSize::CachedOnly) {
      cache_[lba] = sector;
      recent_.push_back(lba);
      // A sector rewritten while still in the queue has several entries there, and is dropped only
      // when the last one leaves. With room for two sectors, writing A, B, A, C evicts the first A
      // entry, then B, and leaves A and C readable.
      ++times_recent_[lba];
      while (recent_.size() * kSector > model_.cache_bytes) {
        const std::uint64_t oldest = recent_.front();
        recent_.pop_front();
        if (--times_recent_[oldest] == 0) {
          times_recent_.erase(oldest);
          cache_.erase(oldest);
        }
      }
    }
  }

  IoResult<std::size_t> read(std::uint64_t offset, std::span<std::byte> buffer) {
    seconds_ += model_.read_call_seconds +
                static_cast<double>(buffer.size()) / model_.read_bytes_per_second;
    if (offset % kSector != 0 || buffer.size() % kSector != 0 ||
        offset + buffer.size() > model_.reported) {
      return tl::unexpected(IoError::from_errno(EINVAL));
    }
    for (std::size_t at = 0; at < buffer.size(); at += kSector) {
      const std::uint64_t lba = offset + at;
      if (past_real(lba) && model_.past == PastRealSize::Fails)
        return tl::unexpected(IoError::from_errno(EIO));
    }
    for (std::size_t at = 0; at < buffer.size(); at += kSector) {
      const Sector* found = sector_at(offset + at);
      if (found != nullptr)
        std::memcpy(buffer.data() + at, found->data(), kSector);
      else
        std::memset(buffer.data() + at, 0, kSector);
    }
    return buffer.size();
  }

  // Null means no data is held, which read turns into zeros. The pointer leads into a map, so it
  // must be used before the next write.
  const Sector* sector_at(std::uint64_t lba) const {
    if (model_.past == PastRealSize::CachedOnly && past_real(lba)) {
      const auto cached = cache_.find(lba);
      return cached != cache_.end() ? &cached->second : nullptr;
    }
    if (past_real(lba) && model_.past != PastRealSize::Wraps)
      return nullptr;
    const auto found = sectors_.find(past_real(lba) ? lba % *model_.real : lba);
    return found != sectors_.end() ? &found->second : nullptr;
  }

  SimulatedCardModel model_;
  std::unordered_map<std::uint64_t, Sector> sectors_;
  std::unordered_map<std::uint64_t, Sector> cache_;
  std::deque<std::uint64_t> recent_;
  std::unordered_map<std::uint64_t, int> times_recent_;
  double seconds_ = 0;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace varnok::testing
