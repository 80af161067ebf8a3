#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/app/app_error.h"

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
};

}  // namespace varnok
