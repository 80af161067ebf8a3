#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/block_device.h"
#include "core/storage/command_runner.h"

namespace varnok {

// A FAT partition that the kernel cannot mount (a kernel built without vfat) but whose files the
// program still has to replace. Its folder exists but stays empty; files opened below it are
// written into the partition by mtools, which edits the file system from user space.
struct UserSpaceFatVolume {
  std::filesystem::path root;  // the folder the backend answered as the mount root
  std::string disk_name;       // the whole disk, e.g. "sdb"
  std::filesystem::path device;
  std::uint64_t offset_bytes = 0;  // where the partition starts on `device`
};

// The volumes "mounted" this way, shared by the storage backend (which adds and forgets them)
// and the device opener (which routes writes below their roots).
class UserSpaceFatVolumes {
 public:
  void add(UserSpaceFatVolume volume);
  // The volume whose root is the folder that holds `file`.
  std::optional<UserSpaceFatVolume> holding(const std::filesystem::path& file) const;
  // Forgets every volume of the disk and answers them, so their folders can go.
  std::vector<UserSpaceFatVolume> remove_disk(const std::string& disk_name);

 private:
  mutable std::mutex mutex_;
  std::vector<UserSpaceFatVolume> volumes_;
};

// The system's opener, except that a file replaced below a user-space volume's root is collected
// in memory and copied into the partition when it is flushed.
class UserSpaceFatAwareOpener final : public DeviceOpener {
 public:
  UserSpaceFatAwareOpener(std::unique_ptr<DeviceOpener> system,
                          std::shared_ptr<const UserSpaceFatVolumes> volumes,
                          std::shared_ptr<CommandRunner> runner);

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override;

 private:
  std::unique_ptr<DeviceOpener> system_;
  std::shared_ptr<const UserSpaceFatVolumes> volumes_;
  std::shared_ptr<CommandRunner> runner_;
};

// The mcopy call that replaces `file_name` at the root of the partition with its standard input.
CommandSpec fat_file_copy_command(const UserSpaceFatVolume& volume, const std::string& file_name,
                                  std::string content);

// The mtype call that prints `file_name` from the root of the partition, byte for byte.
CommandSpec fat_file_read_command(const UserSpaceFatVolume& volume, const std::string& file_name);

// The mdir call that lists `file_name` at the root of the partition, and why what it printed
// means the name is taken by something other than a file (a folder), or nothing.
CommandSpec fat_file_listing_command(const UserSpaceFatVolume& volume,
                                     const std::string& file_name);
std::optional<std::string> fat_entry_not_a_file(const CommandOutput& listing,
                                                const std::string& file_name);

}  // namespace varnok
