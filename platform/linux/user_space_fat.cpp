/*
 * Lets files be replaced on FAT partitions that are not mounted. A mutex-guarded list records the
 * volumes, and the opener checks it when a file is opened for replacement. A match yields an
 * in-memory file whose writes only fill a buffer; flush hands that buffer to mcopy and then
 * flushes the device. Without a flush nothing reaches the partition. Other opens go to the
 * system's opener.
 */
#include "platform/linux/user_space_fat.h"

#include <algorithm>
#include <utility>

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

// For /dev/sdb, offset 1048576 and wifi.txt, mcopy gets the image /dev/sdb@@1048576 and the target
// ::/wifi.txt. The -o option overwrites an existing file without asking, which would otherwise
// wait for an answer.
CommandSpec fat_file_copy_command(const UserSpaceFatVolume& volume, const std::string& file_name,
                                  std::string content) {
  // The content goes through a pipe: a password in it must not reach the process list or a
  // temporary file. The geometry check is skipped because a partition made for a card need not
  // fit the cylinder sizes mtools expects of floppies.
  return CommandSpec{"env",
                     {"MTOOLS_SKIP_CHECK=1", "mcopy", "-o", "-i",
                      volume.device.string() + "@@" + std::to_string(volume.offset_bytes),
                      "/dev/stdin", "::/" + file_name},
                     std::move(content)};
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
    // The content is copied, not moved, so another flush sends the complete file again.
    const Result<CommandOutput> output =
        runner_.run(fat_file_copy_command(volume_, file_name_, content_));
    // Here the command could not be run at all; a nonzero exit code below means it ran and failed,
    // and its output explains why.
    if (!output)
      return tl::unexpected(IoError::custom(IoKind::Other, output.error().message()));
    if (output->exit_code != 0) {
      return tl::unexpected(IoError::custom(
          IoKind::Other, "mcopy could not write " + file_name_ + " into " +
                             volume_.device.string() + ": " + summarize_command_failure(*output)));
    }
    // The end of mcopy does not mean the card has the bytes, so the device itself is opened and
    // flushed; a failure there fails the whole flush.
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
