#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/command_bodies.h"
#include "core/app/records.h"
#include "core/storage/card_lock.h"
#include "core/storage/target_hold.h"

namespace varnok {

// A partition as the backend names it (on Windows "disk:partition"); only the backend that
// produced it reads it.
struct PartitionId {
  std::string text;

  bool operator==(const PartitionId&) const = default;
};

// A file of a card's FAT partition as read back from the card itself.
struct CardFile {
  std::string content;
  // Where the file is in words that stay true once the card is unmounted ("wifi.txt on /dev/sdb1").
  std::string shown_name;
};

// Why clean_disk failed. A refusal (the card is in use, locked, gone) leaves it exactly as it
// was; a wipe that failed has already written part of the card, and only then may the flash job
// look further at what the card keeps.
struct CleanFailure {
  AppError error;
  bool card_written = false;
};
using CleanStatus = tl::expected<void, CleanFailure>;

inline tl::unexpected<CleanFailure> clean_refused(AppError error) {
  return tl::unexpected(CleanFailure{std::move(error), false});
}
inline tl::unexpected<CleanFailure> wipe_failed(AppError error) {
  return tl::unexpected(CleanFailure{std::move(error), true});
}

// Why a disk of the machine is not offered for flashing, in words for a bug report.
struct DiskExclusion {
  std::string disk;  // the system's name for it, as a listed target's `device` would be
  std::string reason;

  bool operator==(const DiskExclusion&) const = default;
};

// The disks of the machine as the flash job and the commands need them. Targets are named by the
// `device` of a listed FlashTarget throughout.
//
// Threads: the commands' workers and every card thread of a flash call it at once, each card's
// thread for its own card only (through a ReservedCard, which names the steps a card's thread
// takes and releases what they keep); an implementation keeps its per-card state under a lock of
// its own. It lives for the whole process: a card thread left behind in a stuck step may return
// to it after its job ended.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The removable disks the user may flash; the system disk is never among them.
  virtual Result<std::vector<FlashTarget>> enumerate_flash_targets() = 0;
  // Every disk the listing leaves out, each with the one rule that left it out; empty where the
  // backend cannot tell.
  virtual Result<std::vector<DiskExclusion>> excluded_disks() {
    return std::vector<DiskExclusion>{};
  }
  // The path the raw disk of a target opens at.
  virtual Result<std::filesystem::path> raw_device_path(std::string_view target_device) = 0;
  // Lets the system release the target's volumes and forget its partitions before a raw write.
  // Everything that can refuse the card is asked before the first change to it.
  virtual CleanStatus clean_disk(std::string_view target_device) = 0;
  // Makes the system read partition tables again after a raw write.
  virtual Status rescan_disks() = 0;
  // The one FAT partition of the target; waits a while for the system to surface it.
  virtual Result<PartitionId> find_fat_partition(std::string_view target_device) = 0;
  // Makes the partition reachable as a folder and answers that folder.
  virtual Result<std::filesystem::path> mount_partition(const PartitionId& partition) = 0;
  // Leaves nothing of the target mounted, so the card can be pulled out.
  virtual Status safely_unmount(std::string_view target_device) = 0;
  // Reads `file_name` from the root of the partition again once the card is unmounted, from the
  // card itself rather than any cache of the system's. Unsupported where the backend cannot: the
  // flash job then goes by the flushed write alone.
  virtual Result<CardFile> read_back_card_file(const PartitionId& /*partition*/,
                                               std::string_view /*file_name*/) {
    return fail(AppError::io(
        IoError::custom(IoKind::Unsupported, "this system cannot read a card's file back")));
  }

  // Ties the backend's later steps on the target to the medium `identity` (as listed) names: each
  // of them refuses another card that shows up under the same name. Lasts until forget_target.
  // Backends whose handles cannot name their medium leave the checks to the flash job's listings.
  virtual void pin_target(std::string_view /*target_device*/, const std::string& /*identity*/) {}
  // Hands the exclusive hold clean_disk keeps on the target to the caller, who lets go of it by
  // dropping the object; nothing when the backend keeps none.
  virtual std::unique_ptr<TargetHold> take_hold(std::string_view /*target_device*/) {
    return nullptr;
  }
  // Forgets the pin and any hold of the target; the flash job's last word on it.
  virtual void forget_target(std::string_view /*target_device*/) {}

  // Keeps every other flash of ours, in any process, off the target from before its first write
  // until the lock is destroyed, after the final unmount; refuses the target while another flash
  // holds it. The job hands it to the card's thread, which may release it after the job ended. A
  // backend that has no lock of its own (a test double) answers a lock that holds nothing.
  virtual Result<std::unique_ptr<CardLock>> lock_card(std::string_view /*target_device*/) {
    return std::make_unique<CardLock>();
  }

  // The disk whose bytes the target reaches: the target itself, or the disk a loop device reads.
  // Two targets with one such disk are one card under two names.
  virtual std::string physical_disk(std::string_view target_device) {
    return std::string(target_device);
  }

  // Whether this process may write raw disks.
  virtual Result<bool> is_process_elevated() = 0;
  // Starts a copy of this program with the rights to write raw disks, unless it has them; after
  // Started the caller ends this process.
  virtual Result<RelaunchOutcome> relaunch_as_admin() = 0;
};

}  // namespace varnok
