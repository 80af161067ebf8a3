/*
 * Mounts file systems again from the records kept when they were unmounted. mount_back walks the
 * records backwards, mount_one settles the source device for each, and mount_arguments_of turns
 * the recorded option texts into the flags and data string that mount(2) takes.
 */
#include "platform/linux/linux_mount_restore.h"

#include <sys/mount.h>

#include <map>
#include <sstream>

#include "platform/linux/linux_loop_device.h"
#include "platform/linux/linux_text_file.h"

namespace varnok {
namespace {

std::vector<std::string> split_options(const std::string& text) {
  std::vector<std::string> options;
  std::istringstream stream(text);
  for (std::string option; std::getline(stream, option, ',');) {
    if (!option.empty())
      options.push_back(option);
  }
  return options;
}

bool mount_one(const MountToRestore& restore) {
  // A bind of one folder would need the whole file system mounted somewhere first.
  if (restore.mount.root != "/")
    return false;
  // Declared out here so the loop device stays attached until mount() has returned; after that the
  // mount holds it, or it clears itself if the mount failed.
  std::optional<PartitionLoop> loop;
  std::filesystem::path source = restore.source;
  // An empty recorded sequence, an unreadable file or a different value all count as not kept, and
  // a loop source is then attached anew.
  const bool source_kept =
      !restore.sequence.empty() && read_text_file(restore.sequence_file) == restore.sequence;
  if (restore.loop && !source_kept) {
    Result<PartitionLoop> attached =
        PartitionLoop::attach(restore.loop->backing, restore.loop->offset, restore.loop->size);
    if (!attached)
      return false;
    loop.emplace(std::move(*attached));
    source = loop->path();
  }
  const MountArguments arguments = mount_arguments_of(restore.mount);
  return ::mount(source.c_str(), restore.mount.mount_point.c_str(), restore.mount.fs_type.c_str(),
                 arguments.flags, arguments.data.empty() ? nullptr : arguments.data.c_str()) == 0;
}

}  // namespace

// Options "rw,nosuid,relatime" with super options "rw,errors=remount-ro" give MS_NOSUID |
// MS_RELATIME and the data "errors=remount-ro". "rw" has no flag: it is the absence of MS_RDONLY.
MountArguments mount_arguments_of(const MountEntry& mount) {
  static const std::map<std::string, unsigned long> kFlags = {
      {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},
      {"nodev", MS_NODEV},       {"noexec", MS_NOEXEC},
      {"sync", MS_SYNCHRONOUS},  {"dirsync", MS_DIRSYNC},
      {"noatime", MS_NOATIME},   {"nodiratime", MS_NODIRATIME},
      {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME},
      {"lazytime", MS_LAZYTIME}};
  MountArguments arguments;
  for (const std::string& option : split_options(mount.options)) {
    if (const auto flag = kFlags.find(option); flag != kFlags.end())
      arguments.flags |= flag->second;
  }
  // The file system's own options, less those the flags carry already.
  for (const std::string& option : split_options(mount.super_options)) {
    if (option == "rw" || kFlags.contains(option))
      continue;
    if (!arguments.data.empty())
      arguments.data += ',';
    arguments.data += option;
  }
  return arguments;
}

std::vector<std::string> mount_back(const std::vector<MountToRestore>& unmounted) {
  std::vector<std::string> left;
  // The last one unmounted comes back first, so a mount point inside another file system exists
  // again when its turn comes: after unmounting /a/b and then /a, /a is mounted before /a/b. A
  // failure is noted and the rest are still tried.
  for (auto restore = unmounted.rbegin(); restore != unmounted.rend(); ++restore) {
    if (!mount_one(*restore))
      left.push_back(restore->mount.mount_point);
  }
  return left;
}

}  // namespace varnok
