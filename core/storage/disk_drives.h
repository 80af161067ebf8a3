#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/storage/target_hold.h"

namespace varnok {

// What the drive of a disk says of the medium in it right now.
enum class MediumState {
  // A medium is in, and the drive counts the media it has seen.
  Counted,
  // The drive is empty: a card reader or slot without a card.
  NoMedium,
  // The drive keeps no count, or could not be asked.
  Unknown,
};

struct MediumReport {
  MediumState state = MediumState::Unknown;
  // How many times the medium changed since the drive appeared; only for Counted. A card taken
  // out and another put in raises it, also when both cards are alike in size and name.
  std::uint32_t changes = 0;

  static MediumReport counted(std::uint32_t changes) { return {MediumState::Counted, changes}; }
  std::optional<std::uint32_t> count() const {
    return state == MediumState::Counted ? std::optional(changes) : std::nullopt;
  }
  bool operator==(const MediumReport&) const = default;
};

// Whether the system will write a disk, as its drive says.
enum class DiskWritability {
  Writable,
  // The drive reports the medium write-protected: as a rule the lock switch of the card.
  WriteProtected,
  // Read-only by the disk's own attribute, set by software; cleaning the disk clears it.
  ReadOnlyAttribute,
  // The drive could not be asked.
  Unknown,
};

// A disk's volumes held for a raw write, or the one that could not be.
struct VolumeHold {
  // While it lives, every volume the disk had is locked and dismounted; null when one was refused.
  std::unique_ptr<TargetHold> hold;
  // Otherwise the volume a program still has open, by its drive letter where it has one.
  std::string busy_volume;
};

// The disk drives of a system that numbers its disks (Windows), asked without any right to
// their data, so an unelevated copy asks them too.
class DiskDrives {
 public:
  virtual ~DiskDrives() = default;
  // The numbers of every disk the system has now.
  virtual std::vector<std::uint32_t> disk_numbers() = 0;
  virtual MediumReport medium(std::uint32_t disk_number) = 0;
  virtual DiskWritability writability(std::uint32_t /*disk_number*/) {
    return DiskWritability::Unknown;
  }
  // The partitions the disk's table holds now; none when the table cannot be read.
  virtual std::optional<std::uint32_t> partition_count(std::uint32_t /*disk_number*/) {
    return std::nullopt;
  }
  // Dismounts every volume of the disk and takes it offline, so nothing of the card stays mounted
  // when it is pulled out. Never by force: false, with every volume left as it was from the first
  // that a program holds open (its lock is refused) on.
  virtual Result<bool> take_volumes_offline(std::uint32_t /*disk_number*/) { return true; }
  // Locks and dismounts every volume of the disk and keeps them so until the hold is dropped, so
  // nothing of the system reads or writes the card beside the raw write. Never by force: the
  // first volume a program holds open is named, and the disk left as it was, nothing dismounted.
  virtual Result<VolumeHold> hold_volumes(std::uint32_t /*disk_number*/) {
    return VolumeHold{std::make_unique<TargetHold>(), {}};
  }
};

}  // namespace varnok
