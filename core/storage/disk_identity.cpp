#include "core/storage/disk_identity.h"

#include <charconv>

namespace varnok {
namespace {

constexpr std::string_view kSequencePrefix = "diskseq:";
constexpr std::string_view kMediumPrefix = "medium:";
// Also the mark by which is_card_changed_error recognizes the error, so the message must keep
// ending with exactly this text.
constexpr std::string_view kChangedSuffix = " changed since it was listed; select it again.";

// The decimal number right after `prefix` at the start of `text`, which `separator` ends.
template <typename Number>
std::optional<Number> number_between(std::string_view text, std::string_view prefix,
                                     char separator) {
  if (!text.starts_with(prefix))
    return std::nullopt;
  text.remove_prefix(prefix.size());
  Number number = 0;
  // from_chars takes no white space or "+" and reports a number too large for the type as an
  // error. "diskseq:42:1000" yields 42, while "diskseq:42" yields none because no separator
  // follows.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The test for the end of the text must precede reading *end, which would otherwise lie past the
  // view.
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
      *end != separator) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::string sequence_disk_identity(std::uint64_t sequence, std::uint64_t size_bytes) {
  return std::string(kSequencePrefix) + std::to_string(sequence) + ":" + std::to_string(size_bytes);
}

std::optional<std::uint64_t> identity_sequence(std::string_view identity) {
  return number_between<std::uint64_t>(identity, kSequencePrefix, ':');
}

// The "dev:" prefix keeps this form apart from the others: both identity_sequence and
// identity_medium_changes find no number in it. An empty serial leaves the text ending in a colon.
std::string fallback_disk_identity(std::string_view device_number, std::uint64_t size_bytes,
                                   std::string_view medium_serial) {
  return "dev:" + std::string(device_number) + ":" + std::to_string(size_bytes) + ":" +
         std::string(medium_serial);
}

bool is_weak_disk_identity(std::string_view identity) {
  return identity.starts_with("dev:") && identity.ends_with(":");
}

// A unique id "A", size 1000 and 3 media changes give "medium:3/uid:A:1000"; without a count it is
// "uid:A:1000". A count alone names no disk, so with neither id nor serial the result stays empty.
std::string windows_disk_identity(std::string_view unique_id, std::string_view serial_number,
                                  std::string_view location, std::uint64_t size_bytes,
                                  std::optional<std::uint32_t> medium_changes) {
  const std::string size = ":" + std::to_string(size_bytes);
  std::string names;
  if (!unique_id.empty())
    names = "uid:" + std::string(unique_id) + size;
  // A serial number alone repeats across cards of one batch; the location tells two readers apart.
  else if (!serial_number.empty())
    names = "serial:" + std::string(serial_number) + "@" + std::string(location) + size;
  // In front, where no unique id or location can make it ambiguous.
  if (names.empty() || !medium_changes)
    return names;
  return std::string(kMediumPrefix) + std::to_string(*medium_changes) + "/" + names;
}

std::optional<std::uint32_t> identity_medium_changes(std::string_view identity) {
  return number_between<std::uint32_t>(identity, kMediumPrefix, '/');
}

bool still_holds_listed_medium(std::string_view identity, const MediumReport& now) {
  const std::optional<std::uint32_t> listed = identity_medium_changes(identity);
  // A drive that has become empty, or no longer answers, cannot show the card is still in.
  return !listed || now.count() == listed;
}

AppError card_changed_error(std::string_view target_device) {
  return AppError::invalid_input("The SD card " + std::string(target_device) +
                                 std::string(kChangedSuffix));
}

AppError read_only_error(std::string_view target_device, ReadOnlyCause cause) {
  const std::string card = "The SD card " + std::string(target_device);
  if (cause == ReadOnlyCause::ReaderReportsWriteProtection) {
    return AppError::invalid_input(card +
                                   " is write-protected: slide the lock switch on the card or "
                                   "adapter away from LOCK and try again.");
  }
  return AppError::invalid_input(card +
                                 " is read-only: the system will not write to it. Make it "
                                 "writable and try again.");
}

// Kind and ending are both compared, because the error carries no code of its own for a changed
// card.
bool is_card_changed_error(const AppError& error) {
  return error.kind() == ErrorKind::InvalidInput && error.message().ends_with(kChangedSuffix);
}

MediumCheck check_opened_medium(BlockDevice& device, std::string_view identity) {
  const IoResult<std::optional<std::uint64_t>> sequence = device.medium_sequence();
  // A failed query is treated like a handle without a number: neither proves a swap, so the caller
  // has to check another way.
  if (!sequence || !*sequence)
    return MediumCheck::Unknown;
  // An identity without a sequence number compares unequal to any number, so a handle that does
  // report one makes such a card Changed, not Unknown.
  return identity_sequence(identity) == **sequence ? MediumCheck::Same : MediumCheck::Changed;
}

void IdentityCheckedOpener::expect(std::filesystem::path card_path, std::string identity,
                                   std::function<bool()> confirm) {
  // A card the system names in no lasting way offers nothing to compare.
  if (identity.empty())
    return;
  // Registering the same path again replaces the earlier entry. The callback must be callable,
  // since open invokes it whenever the handle gives no answer.
  cards_[std::move(card_path)] = {std::move(identity), std::move(confirm)};
}

IoResult<std::unique_ptr<BlockDevice>> IdentityCheckedOpener::open(
    const std::filesystem::path& path, DeviceAccess access) {
  IoResult<std::unique_ptr<BlockDevice>> device = inner_.open(path, access);
  const auto card = cards_.find(path);
  if (!device || card == cards_.end())
    return device;
  MediumCheck check = check_opened_medium(**device, card->second.identity);
  if (check == MediumCheck::Unknown) {
    // The confirmation lists the disks again; cards probed side by side take turns at it.
    std::lock_guard lock(confirm_mutex_);
    check = card->second.confirm() ? MediumCheck::Same : MediumCheck::Changed;
  }
  if (check == MediumCheck::Same)
    return device;
  return tl::unexpected(
      IoError::custom(IoKind::MediumChanged, "another medium is in " + path.string()));
}

bool is_medium_changed(const AppError& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind() == IoKind::MediumChanged;
}

}  // namespace varnok
