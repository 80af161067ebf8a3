/*
 * Marks each call on a block device on a watch that other threads can read to tell how long the
 * card has been busy. A Transfer stores its byte count and start when built; its destructor adds
 * the bytes and time to a small ring and sets the watch idle. From these, busy_for() gives the
 * time so far and expected_for_current() the time due at the recent pace.
 */
#include "core/flashing/transfer_watch.h"

namespace varnok {
namespace {

class WatchedDevice final : public BlockDevice {
 public:
  WatchedDevice(std::unique_ptr<BlockDevice> inner, std::shared_ptr<TransferWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  IoResult<DeviceMeasurements> measure() override {
    // Marked with 0 bytes, as a flush is: the watch shows busy, but the time stays out of the
    // recent pace.
    TransferWatch::Transfer transfer(*watch_, 0);
    return inner_->measure();
  }
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    TransferWatch::Transfer transfer(*watch_, buffer.size());
    return inner_->read_at(offset, buffer);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    TransferWatch::Transfer transfer(*watch_, bytes.size());
    return inner_->write_at(offset, bytes);
  }
  IoResult<void> flush() override {
    TransferWatch::Transfer transfer(*watch_, 0);
    return inner_->flush();
  }

 private:
  std::unique_ptr<BlockDevice> inner_;
  std::shared_ptr<TransferWatch> watch_;
};

TransferWatch::Clock::rep now_since_epoch() {
  // A start that happens to fall on the epoch itself is moved by one tick, so it never reads as
  // idle.
  const TransferWatch::Clock::rep now = TransferWatch::Clock::now().time_since_epoch().count();
  return now == 0 ? 1 : now;
}

}  // namespace

std::optional<TransferWatch::Clock::duration> TransferWatch::busy_for() const {
  // Loaded once, so a transfer that ends after the idle check cannot turn the subtraction into one
  // from kIdle.
  const Clock::rep since = busy_since_.load();
  if (since == kIdle)
    return std::nullopt;
  return Clock::now().time_since_epoch() - Clock::duration(since);
}

std::optional<TransferWatch::Clock::duration> TransferWatch::expected_for_current() const {
  const std::size_t bytes = current_bytes_.load();
  if (busy_since_.load() == kIdle || bytes == 0)
    return std::nullopt;
  std::uint64_t moved = 0;
  Clock::rep time = 0;
  {
    const MutexLock lock(recent_mutex_);
    // Slots not yet filled hold zeros and add nothing, so the pace is usable after the first
    // transfer.
    for (const Moved& transfer : recent_) {
      moved += transfer.bytes;
      time += transfer.time;
    }
  }
  if (moved == 0)
    return std::nullopt;
  // Four transfers of 4 MiB at 400 ms each give 1600 ms for 16 MiB, so 2 MiB is expected to take
  // 200 ms.
  const double per_byte = static_cast<double>(time) / static_cast<double>(moved);
  return Clock::duration(static_cast<Clock::rep>(per_byte * static_cast<double>(bytes)));
}

TransferWatch::Transfer::Transfer(TransferWatch& watch, std::size_t bytes)
    : watch_(watch), started_(now_since_epoch()) {
  watch_.current_bytes_.store(bytes);
  watch_.busy_since_.store(started_);
}

TransferWatch::Transfer::~Transfer() {
  const std::size_t bytes = watch_.current_bytes_.load();
  if (bytes > 0) {
    const Clock::rep took = now_since_epoch() - started_;
    const MutexLock lock(watch_.recent_mutex_);
    watch_.recent_[watch_.next_recent_] = {bytes, took};
    // The index wraps after kRecentTransfers, so the next transfer replaces the oldest.
    watch_.next_recent_ = (watch_.next_recent_ + 1) % kRecentTransfers;
  }
  watch_.busy_since_.store(kIdle);
}

IoResult<std::unique_ptr<BlockDevice>> WatchingDeviceOpener::open(const std::filesystem::path& path,
                                                                  DeviceAccess access) {
  // An opening can hang in the system like a transfer.
  auto device = [&] {
    // The mark ends with the lambda, before the device can start transfers of its own; marks must
    // not overlap, as the first to end sets the watch idle.
    TransferWatch::Transfer opening(*watch_, 0);
    return inner_.open(path, access);
  }();
  if (!device)
    return device;
  return std::make_unique<WatchedDevice>(std::move(*device), watch_);
}

}  // namespace varnok
