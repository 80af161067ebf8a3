#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app/app_error.h"
#include "core/storage/block_device.h"
#include "core/storage/disk_drives.h"

namespace varnok {

// The identity of a medium the kernel numbers: the sequence number it gives each new disk or card
// (never reused until the machine restarts) and the medium's size.
std::string sequence_disk_identity(std::uint64_t sequence, std::uint64_t size_bytes);
// The sequence number inside such an identity; none for an identity of another form.
std::optional<std::uint64_t> identity_sequence(std::string_view identity);

// The identity of a disk on a system that keeps no sequence numbers (Linux before 5.15): its
// device number, size and the medium's own serial where the bus reports one (an SD card's CID).
// Weaker: a card without a serial swapped for one of the same size in the same reader keeps it.
std::string fallback_disk_identity(std::string_view device_number, std::uint64_t size_bytes,
                                   std::string_view medium_serial);
// Whether an identity cannot tell the medium from another of the same size in the same reader: a
// fallback identity without the medium's own serial.
bool is_weak_disk_identity(std::string_view identity);

// The identity of a Windows disk: its unique id, or its serial number and location where the disk
// reports no unique id, with its size. Empty when the disk names itself in none of these ways.
// Both name the reader or its slot rather than the card in it, so the count of media its drive has
// seen goes in front where the drive keeps one: another card put in raises it.
std::string windows_disk_identity(std::string_view unique_id, std::string_view serial_number,
                                  std::string_view location, std::uint64_t size_bytes,
                                  std::optional<std::uint32_t> medium_changes);
// The count of media inside such an identity; none for an identity listed without one.
std::optional<std::uint32_t> identity_medium_changes(std::string_view identity);
// Whether a drive that answers `now` still holds the medium `identity` was listed with. Only an
// identity that carries a count can be checked this way; any other passes, and the listings
// decide.
bool still_holds_listed_medium(std::string_view identity, const MediumReport& now);

AppError card_changed_error(std::string_view target_device);
// Why the system will not write a card.
enum class ReadOnlyCause {
  // The reader reports the card write-protected: as a rule its lock switch.
  ReaderReportsWriteProtection,
  // Read-only with no such report: set by software, or by a reader that cannot tell.
  Unreported,
};
// The refusal of a read-only card; only a reader's own report names the lock switch.
AppError read_only_error(std::string_view target_device, ReadOnlyCause cause);
bool is_card_changed_error(const AppError& error);
// The refusal of an IdentityCheckedOpener, as it travels up from the open that met it: the flash
// job answers it with card_changed_error for the card.
bool is_medium_changed(const AppError& error);

// Whether `device`, just opened on the target, still holds the medium `identity` names. A handle
// that cannot tell (an ordinary file, a system without sequence numbers) passes; the caller checks
// another way.
enum class MediumCheck { Same, Changed, Unknown };
MediumCheck check_opened_medium(BlockDevice& device, std::string_view identity);

// Opens through `inner` and refuses a handle on a card that holds another medium than the one
// its identity names, with an error of the MediumChanged kind. Where a handle cannot tell, the
// card's `confirm` (a fresh listing) decides. Cards are registered before the opener is shared
// between threads; a card without an identity is opened unchecked.
class IdentityCheckedOpener final : public DeviceOpener {
 public:
  explicit IdentityCheckedOpener(DeviceOpener& inner) : inner_(inner) {}

  void expect(std::filesystem::path card_path, std::string identity, std::function<bool()> confirm);
  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override;

 private:
  struct ExpectedCard {
    std::string identity;
    std::function<bool()> confirm;
  };

  DeviceOpener& inner_;
  std::map<std::filesystem::path, ExpectedCard> cards_;
  std::mutex confirm_mutex_;
};

}  // namespace varnok
