#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/app/thread_annotations.h"
#include "core/storage/block_device.h"

namespace varnok {

// Tells how long a card has been inside its current transfer, and how long that transfer should
// take at the pace the card kept in its last few transfers. A card that answers slowly still
// finishes its transfers; one that stopped answering stays inside one, and the run must not wait
// for it forever. The card's transfers and its thread's watched steps mark it, one at a time;
// any thread reads it.
class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the transfer in progress has lasted so far; nothing while the card is idle.
  std::optional<Clock::duration> busy_for() const;
  // How long the transfer in progress takes at the card's recent pace: its bytes at the pace of
  // the card's last kRecentTransfers transfers that moved bytes, a card's pace falls off a cliff
  // once its cache is full. Nothing before the card has moved any, or while it is idle or in a
  // transfer that moves no bytes (a flush, a cleaning).
  std::optional<Clock::duration> expected_for_current() const;
  // The bytes of the transfer in progress; 0 while idle.
  std::size_t current_bytes() const { return current_bytes_.load(); }

  static constexpr std::size_t kRecentTransfers = 4;

  // Marks one transfer of `bytes` from its start to its end.
  class Transfer {
   public:
    Transfer(TransferWatch& watch, std::size_t bytes);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

   private:
    TransferWatch& watch_;
    const Clock::rep started_;
  };

 private:
  static constexpr Clock::rep kIdle = 0;
  // The start of the transfer in progress since the clock's epoch, or kIdle.
  std::atomic<Clock::rep> busy_since_{kIdle};
  std::atomic<std::size_t> current_bytes_{0};
  // The card's recent pace: the bytes of its last finished transfers and the time each took.
  struct Moved {
    std::size_t bytes = 0;
    Clock::rep time = 0;
  };
  mutable Mutex recent_mutex_;
  std::array<Moved, kRecentTransfers> recent_ GUARDED_BY(recent_mutex_){};
  std::size_t next_recent_ GUARDED_BY(recent_mutex_) = 0;
};

// Opens devices through `inner`, with each opening and every transfer of the opened ones marked on
// the watch. The
// devices keep the watch alive, so they may outlive the opener.
class WatchingDeviceOpener final : public DeviceOpener {
 public:
  WatchingDeviceOpener(DeviceOpener& inner, std::shared_ptr<TransferWatch> watch)
      : inner_(inner), watch_(std::move(watch)) {}

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override;

 private:
  DeviceOpener& inner_;
  std::shared_ptr<TransferWatch> watch_;
};

}  // namespace varnok
