#include "platform/linux/user_space_fat.h"

#include <algorithm>
#include <utility>

#include "core/app/ascii_text.h"
#include "core/app/utf8.h"
#include "core/storage/system_commands.h"

namespace varnok {

namespace fs = std::filesystem;

void UserSpaceFatVolumes::add(UserSpaceFatVolume volume) {
  const std::lock_guard lock(mutex_);
  volumes_.push_back(std::move(volume));
}

// Answers a copy, which stays usable after the lock is released even if the disk is removed
// meanwhile. Only files directly in the root match: with root /m/a, /m/a/wifi.txt is found but
// /m/a/sub/wifi.txt is not.
std::optional<UserSpaceFatVolume> UserSpaceFatVolumes::holding(const fs::path& file) const {
  const std::lock_guard lock(mutex_);
  const fs::path folder = file.parent_path();
  for (const UserSpaceFatVolume& volume : volumes_) {
    if (volume.root == folder)
      return volume;
  }
  return std::nullopt;
}

std::vector<UserSpaceFatVolume> UserSpaceFatVolumes::remove_disk(const std::string& disk_name) {
  const std::lock_guard lock(mutex_);
  // Volumes to keep move to the front in their old order and the disk's own gather at the end.
  // Removing sdb from sdb, sdc, sdb leaves sdc first, and the two behind it are moved out before
  // the tail is erased. An unknown disk gives an empty answer.
  const auto first = std::stable_partition(
      volumes_.begin(), volumes_.end(),
      [&](const UserSpaceFatVolume& volume) { return volume.disk_name != disk_name; });
  std::vector<UserSpaceFatVolume> removed(std::make_move_iterator(first),
                                          std::make_move_iterator(volumes_.end()));
  volumes_.erase(first, volumes_.end());
  return removed;
}

namespace {

constexpr std::chrono::seconds kMtoolsTimeLimit{60};

// The geometry check is skipped because a partition made for a card need not fit the cylinder
// sizes mtools expects of floppies.
CommandSpec mtools_command(const UserSpaceFatVolume& volume, std::vector<std::string> arguments,
                           std::optional<std::string> standard_input = std::nullopt) {
  std::vector<std::string> all = {
      "MTOOLS_SKIP_CHECK=1", arguments.front(), "-i",
      volume.device.string() + "@@" + std::to_string(volume.offset_bytes)};
  all.insert(all.end(), std::make_move_iterator(arguments.begin() + 1),
             std::make_move_iterator(arguments.end()));
  // A few KiB on a FAT partition: a minute is ample, and a stuck copy must not hold the card.
  return CommandSpec{"env", std::move(all), std::move(standard_input), kMtoolsTimeLimit};
}

}  // namespace

CommandSpec fat_file_copy_command(const UserSpaceFatVolume& volume, const std::string& file_name,
                                  std::string content) {
  // The content goes through a pipe: a password in it must not reach the process list or a
  // temporary file.
  return mtools_command(volume, {"mcopy", "-o", "/dev/stdin", "::/" + file_name},
                        std::move(content));
}

CommandSpec fat_file_read_command(const UserSpaceFatVolume& volume, const std::string& file_name) {
  return mtools_command(volume, {"mtype", "::/" + file_name});
}

CommandSpec fat_file_listing_command(const UserSpaceFatVolume& volume,
                                     const std::string& file_name) {
  return mtools_command(volume, {"mdir", "-b", "-a", "::/" + file_name});
}

std::optional<std::string> fat_entry_not_a_file(const CommandOutput& listing,
                                                const std::string& file_name) {
  // mdir fails for a name that is not there: the copy makes the file.
  if (listing.exit_code != 0)
    return std::nullopt;
  const std::string listed(trim_whitespace(decode_command_text(listing.standard_output)));
  // A file lists as itself; a folder lists its entries, or nothing when it is empty.
  if (equals_ignoring_ascii_case(listed, "::/" + file_name))
    return std::nullopt;
  return file_name +
         " in the card's FAT partition is a folder, not a file, so it cannot be "
         "written; the image must hold no folder of that name";
}

namespace {

// Collects the file in memory; flushing copies it into the partition and pushes the device's
// buffers to the card.
class UserSpaceFatFile final : public BlockDevice {
 public:
  UserSpaceFatFile(UserSpaceFatVolume volume, std::string file_name, DeviceOpener& system,
                   CommandRunner& runner)
      : volume_(std::move(volume)),
        file_name_(std::move(file_name)),
        system_(system),
        runner_(runner) {}

  // The file can only be written, since the partition's present content is never loaded.
  IoResult<DeviceMeasurements> measure() override { return unsupported(); }
  IoResult<std::size_t> read_at(std::uint64_t, std::span<std::byte>) override {
    return unsupported();
  }

  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    // Writes may come in any order or overlap. Four bytes at offset 6 of an empty file grow it to
    // 10, with zeros in the first six; a later write inside that range keeps the size.
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    if (end > content_.size())
      content_.resize(end);
    std::copy(bytes.begin(), bytes.end(),
              reinterpret_cast<std::byte*>(content_.data()) + static_cast<std::size_t>(offset));
    return bytes.size();
  }

  IoResult<void> flush() override {
    // mcopy would copy into a folder of that name rather than replace it.
    const Result<CommandOutput> listing =
        runner_.run(fat_file_listing_command(volume_, file_name_));
    if (!listing)
      return tl::unexpected(IoError::custom(IoKind::Other, listing.error().message()));
    if (std::optional<std::string> why = fat_entry_not_a_file(*listing, file_name_))
      return tl::unexpected(IoError::custom(IoKind::Other, std::move(*why)));
    const Result<CommandOutput> output =
        runner_.run(fat_file_copy_command(volume_, file_name_, content_));
    if (!output)
      return tl::unexpected(IoError::custom(IoKind::Other, output.error().message()));
    if (output->exit_code != 0) {
      return tl::unexpected(IoError::custom(
          IoKind::Other, "mcopy could not write " + file_name_ + " into " +
                             volume_.device.string() + ": " + summarize_command_failure(*output)));
    }
    auto device = system_.open(volume_.device, DeviceAccess::ProbeReadOnly);
    if (!device)
      return tl::unexpected(device.error());
    return (*device)->flush();
  }

 private:
  static tl::unexpected<IoError> unsupported() {
    return tl::unexpected(IoError::custom(IoKind::Unsupported, "operation not supported"));
  }

  UserSpaceFatVolume volume_;
  std::string file_name_;
  // Both references point into the opener that made this file, so the file must not outlive what
  // that opener owns.
  DeviceOpener& system_;
  CommandRunner& runner_;
  std::string content_;
};

}  // namespace

UserSpaceFatAwareOpener::UserSpaceFatAwareOpener(std::unique_ptr<DeviceOpener> system,
                                                 std::shared_ptr<const UserSpaceFatVolumes> volumes,
                                                 std::shared_ptr<CommandRunner> runner)
    : system_(std::move(system)), volumes_(std::move(volumes)), runner_(std::move(runner)) {}

IoResult<std::unique_ptr<BlockDevice>> UserSpaceFatAwareOpener::open(const fs::path& path,
                                                                     DeviceAccess access) {
  // Only replacement is redirected; opening the same path with another access looks in the real
  // folder.
  if (access == DeviceAccess::ReplaceFile) {
    if (std::optional<UserSpaceFatVolume> volume = volumes_->holding(path)) {
      return std::make_unique<UserSpaceFatFile>(std::move(*volume), path.filename().string(),
                                                *system_, *runner_);
    }
  }
  return system_->open(path, access);
}

}  // namespace varnok
