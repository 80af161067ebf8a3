/*
 * Forwards one card's steps to the storage backend under the device name it was reserved with.
 * Reserving pins and then locks, cleaning adds the backend's hold, and destruction gives all three
 * back.
 */
#include "core/storage/reserved_card.h"

namespace varnok {

Result<std::unique_ptr<ReservedCard>> ReservedCard::reserve(StorageBackend& storage,
                                                            std::string device,
                                                            const std::string& identity) {
  storage.pin_target(device, identity);
  Result<std::unique_ptr<CardLock>> lock = storage.lock_card(device);
  if (!lock) {
    // No object exists yet whose destructor would drop the pin, so a refused lock drops it here.
    storage.forget_target(device);
    return fail(lock.error());
  }
  // The constructor is private, out of std::make_unique's reach.
  return std::unique_ptr<ReservedCard>(
      new ReservedCard(storage, std::move(device), std::move(*lock)));
}

ReservedCard::~ReservedCard() {
  // Reset by hand: members die only after this body, which would put the pin before the hold.
  hold_.reset();
  storage_.forget_target(device_);
  lock_.reset();
}

CleanStatus ReservedCard::clean() {
  CleanStatus cleaned = storage_.clean_disk(device_);
  // Asked for even after a failed clean; a null answer leaves an earlier hold in place.
  if (std::unique_ptr<TargetHold> hold = storage_.take_hold(device_))
    hold_ = std::move(hold);
  return cleaned;
}

Status ReservedCard::rescan() {
  return storage_.rescan_disks();
}

Result<PartitionId> ReservedCard::find_fat_partition() {
  return storage_.find_fat_partition(device_);
}

Result<std::filesystem::path> ReservedCard::mount_partition(const PartitionId& partition) {
  return storage_.mount_partition(partition);
}

Status ReservedCard::safely_unmount() {
  return storage_.safely_unmount(device_);
}

Result<CardFile> ReservedCard::read_back_file(const PartitionId& partition,
                                              std::string_view file_name) {
  return storage_.read_back_card_file(partition, file_name);
}

}  // namespace varnok
