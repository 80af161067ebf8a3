#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/storage/disk_drives.h"

namespace varnok::testing {

// Disk drives as the test sets them: the disk numbers the system has, and per disk the medium
// its drive reports now, or a queue of reports given one per question before that.
class FakeDiskDrives final : public DiskDrives {
 public:
  std::vector<std::uint32_t> disk_numbers() override {
    std::lock_guard lock(mutex_);
    return numbers_;
  }
  MediumReport medium(std::uint32_t disk_number) override {
    std::lock_guard lock(mutex_);
    std::deque<MediumReport>& queued = queued_[disk_number];
    if (!queued.empty()) {
      const MediumReport next = queued.front();
      queued.pop_front();
      return next;
    }
    const auto found = media_.find(disk_number);
    return found == media_.end() ? MediumReport{} : found->second;
  }

  DiskWritability writability(std::uint32_t disk_number) override {
    std::lock_guard lock(mutex_);
    const auto found = writability_.find(disk_number);
    return found == writability_.end() ? DiskWritability::Unknown : found->second;
  }
  std::optional<std::uint32_t> partition_count(std::uint32_t disk_number) override {
    std::lock_guard lock(mutex_);
    const auto found = partitions_.find(disk_number);
    return found == partitions_.end() ? std::nullopt : std::optional(found->second);
  }
  Result<bool> take_volumes_offline(std::uint32_t disk_number) override {
    std::lock_guard lock(mutex_);
    offlined.push_back(disk_number);
    return volumes_go_offline;
  }
  // What take_volumes_offline answers, and the disks it was asked for.
  Result<bool> volumes_go_offline = true;
  std::vector<std::uint32_t> offlined;

  Result<VolumeHold> hold_volumes(std::uint32_t disk_number) override {
    std::lock_guard lock(mutex_);
    held_asks.push_back(disk_number);
    if (!busy_volume.empty())
      return VolumeHold{nullptr, busy_volume};
    return VolumeHold{std::make_unique<CountedHold>(*this), {}};
  }
  // The volume hold_volumes names as held open by a program; none: every volume is held.
  std::string busy_volume;
  std::vector<std::uint32_t> held_asks;
  // How many of the holds hold_volumes gave are alive now.
  int live_holds() {
    std::lock_guard lock(mutex_);
    return live_holds_;
  }

  void set_writability(std::uint32_t disk_number, DiskWritability writability) {
    std::lock_guard lock(mutex_);
    writability_[disk_number] = writability;
  }
  void set_partition_count(std::uint32_t disk_number, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    partitions_[disk_number] = count;
  }

  void set_numbers(std::vector<std::uint32_t> numbers) {
    std::lock_guard lock(mutex_);
    numbers_ = std::move(numbers);
  }
  void set(std::uint32_t disk_number, MediumReport report) {
    std::lock_guard lock(mutex_);
    media_[disk_number] = report;
  }
  void then(std::uint32_t disk_number, MediumReport report) {
    std::lock_guard lock(mutex_);
    queued_[disk_number].push_back(report);
  }

 private:
  class CountedHold final : public TargetHold {
   public:
    explicit CountedHold(FakeDiskDrives& drives) : drives_(drives) { ++drives_.live_holds_; }
    ~CountedHold() override {
      std::lock_guard lock(drives_.mutex_);
      --drives_.live_holds_;
    }

   private:
    FakeDiskDrives& drives_;
  };

  std::mutex mutex_;
  int live_holds_ = 0;
  std::vector<std::uint32_t> numbers_;
  std::map<std::uint32_t, MediumReport> media_;
  std::map<std::uint32_t, std::deque<MediumReport>> queued_;
  std::map<std::uint32_t, DiskWritability> writability_;
  std::map<std::uint32_t, std::uint32_t> partitions_;
};

}  // namespace varnok::testing
