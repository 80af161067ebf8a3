#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app/app_error.h"

namespace varnok {

// Thin wrappers over the block-device ioctls the backend needs; each answers errno (0 on success)
// where callers decide which failures matter.
int reread_partition_table(int fd);
int drop_cached_blocks(int fd);
// Whether the kernel refuses writes to the device (a card's lock switch, or set by software).
bool is_read_only_device(int fd);
// Whether the reader reports its medium write-protected: the flag in the SCSI mode parameter
// header, which a USB card reader sets from the card's lock switch. Nothing where the device takes
// no SCSI commands or does not answer.
std::optional<bool> scsi_write_protect_flag(int fd);
// The kernel's sequence number of the medium behind `fd`; none on kernels without one.
std::optional<std::uint64_t> disk_sequence(int fd);
Result<std::uint64_t> block_device_size(int fd, const std::filesystem::path& path);

// Unlocks the medium and asks the reader to eject it, as a desktop's Eject does: the reader stays
// and takes the next card. Readers that cannot eject (MMC hosts, loop devices) are left alone.
void eject_medium(int fd);

// The medium a step on the target must find: the one the flash job confirmed.
struct MediumPin {
  std::string target_device;
  std::uint64_t sequence = 0;
};

// Fails with the "changed" error when `fd`, just opened on the target, shows another medium than
// the pinned one. Without a pin every medium passes.
Status check_medium(int fd, const std::optional<MediumPin>& pin);

// Asks the kernel to read the partition table again. A device without partition support (a loop
// device set up without partition scanning) or with partitions still in use keeps its old view;
// that is not an error for a rescan.
Status rescan_partition_table(const std::filesystem::path& path,
                              const std::optional<MediumPin>& pin = std::nullopt);

}  // namespace varnok
