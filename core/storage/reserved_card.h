#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app_error.h"
#include "core/storage/storage_backend.h"

namespace varnok {

// A card the flash job holds from its lock to its release: pinned to the medium the job's listing
// showed, locked against every other flash of ours in any process, and, once cleaned, held
// exclusively by the backend. The card's own steps go through it; its end releases the hold, then
// the pin, then the lock, in that order, so no other flash can take the card while anything of
// this one still has it. One card thread owns it, and may keep it after the job returned; the
// backend must outlive it.
class ReservedCard {
 public:
  // Pins the card to `identity` (as listed) and locks it; a card another flash holds is refused.
  static Result<std::unique_ptr<ReservedCard>> reserve(StorageBackend& storage, std::string device,
                                                       const std::string& identity);
  ~ReservedCard();
  ReservedCard(const ReservedCard&) = delete;
  ReservedCard& operator=(const ReservedCard&) = delete;

  const std::string& device() const { return device_; }

  // Releases the card's volumes and forgets its partitions before the raw write, and takes over
  // the backend's exclusive hold (see StorageBackend::clean_disk).
  CleanStatus clean();
  // After the raw write: the system reads the partition table again.
  Status rescan();
  Result<PartitionId> find_fat_partition();
  Result<std::filesystem::path> mount_partition(const PartitionId& partition);
  Status safely_unmount();
  // Once unmounted: a file of the card's FAT partition as the card itself holds it (see
  // StorageBackend::read_back_card_file).
  Result<CardFile> read_back_file(const PartitionId& partition, std::string_view file_name);

 private:
  ReservedCard(StorageBackend& storage, std::string device, std::unique_ptr<CardLock> lock)
      : storage_(storage), device_(std::move(device)), lock_(std::move(lock)) {}

  StorageBackend& storage_;
  const std::string device_;
  // Released in this order by the destructor: the hold, the pin, the lock.
  std::unique_ptr<CardLock> lock_;
  std::unique_ptr<TargetHold> hold_;
};

}  // namespace varnok
