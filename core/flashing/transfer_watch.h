#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/storage/block_device.h"

namespace varnok {

// Tells how long a card has been inside its current transfer. A card that answers slowly still
// finishes its transfers; one that stopped answering stays inside one, and the run must not wait
// for it forever.
class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the transfer in progress has lasted so far; nothing while the card is idle.
  std::optional<Clock::duration> busy_for() const;

  // Marks one transfer from its start to its end.
  class Transfer {
   public:
    explicit Transfer(TransferWatch& watch);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

   private:
    TransferWatch& watch_;
  };

 private:
  static constexpr Clock::rep kIdle = 0;
  // The start of the transfer in progress since the clock's epoch, or kIdle.
  std::atomic<Clock::rep> busy_since_{kIdle};
};

// Opens devices through `inner`, with every transfer of the opened ones marked on the watch. The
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
