#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/storage/block_device.h"
#include "core/storage/raw_disk.h"

namespace varnok {

// What the capacity probe needs to know about the flash it guards.
struct ProbeTarget {
  // The card's name as the user chose it, for the message.
  std::string device;
  std::filesystem::path device_path;
  // The validated image size: blocks past it are read again once the image is on the card.
  std::uint64_t image_size = 0;
};

// Catches a counterfeit card, one that keeps less than it reports, before the image goes on it.
// Blocks carrying their own position and a random key of the run are written over the whole
// reported capacity (highest first, so where a wrapping card stores two blocks in one place the
// lower one is what remains), flushed, and read back. A block that reads back wrong, or whose
// write or read fails, refuses the card; the image's header area is then zeroed, as a failed
// flash leaves it.
class CapacityProbe {
 public:
  // Runs on a cleaned card, before the image is written.
  static Result<CapacityProbe> run(DeviceOpener& devices, const ProbeTarget& target,
                                   const CancelFlag& flash_cancel);

  // Reads again the blocks past the image, on the disk the image was written through. A card
  // that answered the probe from a cache of recent writes has lost them by now.
  Status recheck(RawDisk& disk) const;

  // The blocks read again by recheck.
  const std::vector<std::uint64_t>& positions_past_image() const { return past_image_; }

 private:
  using Key = std::array<std::uint64_t, 2>;

  CapacityProbe(const ProbeTarget& target, std::uint64_t capacity, std::uint64_t block_length,
                Key key);

  // Writes every block, highest first, marking those whose write failed; gives the error of the
  // lowest block's write, if it failed.
  std::optional<AppError> write_blocks(RawDisk& disk, std::vector<ProbeOutcome>& outcomes) const;
  // Reads back the blocks still marked held and marks those that are not; gives the error of the
  // lowest block's read, if it failed.
  std::optional<AppError> read_back(RawDisk& disk, std::vector<ProbeOutcome>& outcomes) const;
  Status clear_header_blocks(RawDisk& disk, const std::vector<std::uint64_t>& positions) const;
  std::vector<std::byte> block_at(std::uint64_t position) const;
  // Whether the card holds the block at `position`; a read error is returned as such.
  Result<bool> holds_block(RawDisk& disk, std::uint64_t position,
                           std::span<std::byte> scratch) const;
  AppError counterfeit(std::uint64_t kept) const;

  ProbeTarget target_;
  std::uint64_t capacity_;
  std::uint64_t block_length_;
  Key key_;
  std::vector<std::uint64_t> past_image_;
};

// The probe of a card whose cleaning has just run. The cleaning clears the card's last sectors
// too, so a counterfeit card may already fail it: when it failed with an I/O error, the probe
// tells whether missing capacity is why, and a counterfeit answer replaces the cleaning's error.
// Any other failure of the cleaning is returned as it is, and nothing is written.
Result<CapacityProbe> probe_cleaned_card(const Status& cleaned, DeviceOpener& devices,
                                         const ProbeTarget& target, const CancelFlag& flash_cancel);

}  // namespace varnok
