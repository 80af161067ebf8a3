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
// Blocks whose every sector carries its own offset and a random key of the run are written where
// plan_probe puts them (highest first), then the filler over a low region of the card, then all is
// flushed and the blocks are read back. Only what reads back is evidence: a block that comes back
// as another offset's sector shows the card wraps, and its real size (confirmed by reading where
// the wrap puts the filler); a block that comes back otherwise loses writes; blocks that fail from
// some offset to the card's end show where it stopped storing data; a lone failing block makes it
// a failing card, named with the block's offset. Either way the image's header area is then
// cleared. A card too large for the probe's budget is said to be only partly checked.
class CapacityProbe {
 public:
  // Runs on a cleaned card, before the image is written.
  static Result<CapacityProbe> run(const ProbeTarget& target, const ProbeServices& services);

  // Reads again the blocks past the image, on the disk the image was written through. A card
  // that answered the probe from a cache of recent writes, or that stored a block inside the
  // image, has lost it by now. `stop` is asked between blocks.
  Status recheck(RawDisk& disk, const StopRequest& stop) const;
  Status recheck(RawDisk& disk) const;

  // The blocks read again by recheck.
  const std::vector<std::uint64_t>& positions_past_image() const { return past_image_; }
  // Whether the probe's blocks covered every size the card could really have.
  bool fully_checked() const { return fully_checked_; }

 private:
  using Key = std::array<std::uint64_t, 2>;
  class Run;

  CapacityProbe(const ProbeTarget& target, std::uint64_t capacity, std::uint64_t block_length,
                Key key);

  std::vector<std::byte> block_at(std::uint64_t position) const;
  void fill_run_bytes(std::uint64_t position, std::span<std::byte> bytes) const;
  // What the card holds at `position`; a read that fails twice is returned as an error naming
  // the offset.
  Result<ProbeOutcome> outcome_at(RawDisk& disk, std::uint64_t position,
                                  std::span<std::byte> scratch) const;
  // The offset a sector of this run was written for, if `sector` is one.
  std::optional<std::uint64_t> run_sector_offset(std::span<const std::byte> sector) const;
  // The verdict of read-back outcomes as an error, if they show anything wrong.
  std::optional<AppError> verdict_error(RawDisk& disk, std::span<const ProbeOutcome> outcomes,
                                        std::optional<AppError> first_io_error) const;
  std::optional<std::uint64_t> confirmed_wrap(RawDisk& disk, std::uint64_t position,
                                              std::uint64_t reads_as) const;
  AppError counterfeit(std::optional<std::uint64_t> kept, std::uint64_t at_most) const;

  ProbeTarget target_;
  std::uint64_t capacity_;
  std::uint64_t block_length_;
  Key key_;
  std::uint64_t filler_begin_ = 0;
  std::uint64_t filler_end_ = 0;
  std::vector<std::uint64_t> past_image_;
  bool fully_checked_ = true;
};

// The probe of a card whose cleaning has just run. It runs after a successful cleaning, and after
// a wipe that wrote part of the card and then failed (the cleaning clears the card's last sectors,
// so a counterfeit card may fail there): a counterfeit verdict then replaces the cleaning's error.
// A refusal is returned as it is and nothing is opened, let alone written.
Result<CapacityProbe> probe_cleaned_card(const CleanStatus& cleaned, const ProbeTarget& target,
                                         const ProbeServices& services);

}  // namespace varnok
