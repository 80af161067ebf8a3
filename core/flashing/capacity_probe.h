#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/engine_threads.h"
#include "core/storage/block_device.h"
#include "core/storage/raw_disk.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// What the capacity probe needs to know about the flash it guards.
struct ProbeTarget {
  // The card's name as the user chose it, for the message.
  std::string device;
  std::filesystem::path device_path;
  // The validated image size: blocks past it are read again once the image is on the card.
  std::uint64_t image_size = 0;
};

// One progress event of a card, as emit_flash_progress takes it.
using CardProgress = std::function<void(const char* phase, const char* message, std::uint64_t done,
                                        std::uint64_t total)>;

// What the probe reaches outside itself.
struct ProbeServices {
  DeviceOpener& devices;
  // The preparation step's progress, one event per few blocks.
  CardProgress progress;
  // Whether the probe stops at its next block, as canceled.
  StopRequest stop;
};

// The services of a probe on the caller's own thread: its events and its cancel flag.
ProbeServices direct_probe_services(DeviceOpener& devices, EventSink& events,
                                    const CancelFlag& flash_cancel);

// Catches a counterfeit card, one that keeps less than it reports, before the image goes on it.
// Blocks carrying their own position and a random key of the run are written over the whole
// reported capacity (highest first, so where a wrapping card stores two blocks in one place the
// lower one is what remains), flushed, and read back. Only what reads back is evidence: a block
// that comes back as another block or not as written makes the card counterfeit; a block the
// card fails to write or read (once more after a first failure) makes it a failing card, named
// with the block's offset. Either way the image's header area is then cleared of probe blocks.
class CapacityProbe {
 public:
  // Runs on a cleaned card, before the image is written.
  static Result<CapacityProbe> run(const ProbeTarget& target, const ProbeServices& services);

  // Reads again the blocks past the image, on the disk the image was written through. A card
  // that answered the probe from a cache of recent writes, or that stored a block inside the
  // image, has lost it by now.
  Status recheck(RawDisk& disk) const;

  // The blocks read again by recheck.
  const std::vector<std::uint64_t>& positions_past_image() const { return past_image_; }

 private:
  using Key = std::array<std::uint64_t, 2>;
  class Run;

  CapacityProbe(const ProbeTarget& target, std::uint64_t capacity, std::uint64_t block_length,
                Key key);

  std::vector<std::byte> block_at(std::uint64_t position) const;
  // Whether the card holds the block at `position`; a read that fails twice is returned as an
  // error naming the offset.
  Result<bool> holds_block(RawDisk& disk, std::uint64_t position,
                           std::span<std::byte> scratch) const;
  AppError counterfeit(std::uint64_t kept) const;

  ProbeTarget target_;
  std::uint64_t capacity_;
  std::uint64_t block_length_;
  Key key_;
  std::vector<std::uint64_t> past_image_;
};

// The probe of a card whose cleaning has just run. It runs after a successful cleaning, and after
// a wipe that wrote part of the card and then failed (the cleaning clears the card's last sectors,
// so a counterfeit card may fail there): a counterfeit verdict then replaces the cleaning's error.
// A refusal is returned as it is and nothing is opened, let alone written.
Result<CapacityProbe> probe_cleaned_card(const CleanStatus& cleaned, const ProbeTarget& target,
                                         const ProbeServices& services);

}  // namespace varnok
