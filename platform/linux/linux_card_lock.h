#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/storage/card_lock.h"

namespace varnok {

// Locks a whole disk for one flash with flock(LOCK_EX) on its device node, the lock the system's
// block device convention reserves for programs that change a disk: udev leaves a disk so locked
// alone (no probing, no partition table re-read when our write handles close), and every other
// flash of ours, in any process, finds it taken. The kernel drops it with the last descriptor, so
// a crashed flash leaves no stale lock. udev holds the same lock shared for moments while it
// probes the disk; such a holder is waited for up to `patience`.
Result<std::unique_ptr<CardLock>> lock_whole_disk(
    const std::filesystem::path& disk_node, std::string_view target_device,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace varnok
