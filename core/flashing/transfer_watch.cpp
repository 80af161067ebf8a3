#include "core/flashing/transfer_watch.h"

namespace varnok {
namespace {

class WatchedDevice final : public BlockDevice {
 public:
  WatchedDevice(std::unique_ptr<BlockDevice> inner, std::shared_ptr<TransferWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  IoResult<DeviceMeasurements> measure() override {
    TransferWatch::Transfer transfer(*watch_);
    return inner_->measure();
  }
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    TransferWatch::Transfer transfer(*watch_);
    return inner_->read_at(offset, buffer);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    TransferWatch::Transfer transfer(*watch_);
    return inner_->write_at(offset, bytes);
  }
  IoResult<void> flush() override {
    TransferWatch::Transfer transfer(*watch_);
    return inner_->flush();
  }

 private:
  std::unique_ptr<BlockDevice> inner_;
  std::shared_ptr<TransferWatch> watch_;
};

}  // namespace

std::optional<TransferWatch::Clock::duration> TransferWatch::busy_for() const {
  const Clock::rep since = busy_since_.load();
  if (since == kIdle)
    return std::nullopt;
  return Clock::now().time_since_epoch() - Clock::duration(since);
}

TransferWatch::Transfer::Transfer(TransferWatch& watch) : watch_(watch) {
  // A start that happens to fall on the epoch itself is moved by one tick, so it never reads as
  // idle.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  watch_.busy_since_.store(now == kIdle ? now + 1 : now);
}

TransferWatch::Transfer::~Transfer() {
  watch_.busy_since_.store(kIdle);
}

IoResult<std::unique_ptr<BlockDevice>> WatchingDeviceOpener::open(const std::filesystem::path& path,
                                                                  DeviceAccess access) {
  auto device = inner_.open(path, access);
  if (!device)
    return device;
  return std::make_unique<WatchedDevice>(std::move(*device), watch_);
}

}  // namespace varnok
