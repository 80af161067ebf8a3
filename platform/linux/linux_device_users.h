#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_mountinfo.h"

namespace varnok {

// An inode as /proc/locks and /proc/PID/maps name it: the device of its file system and its
// number. A block device reached through two nodes (/dev/sdb and a node made elsewhere) has two.
struct InodeKey {
  DeviceNumber file_system;
  std::uint64_t inode = 0;

  auto operator<=>(const InodeKey&) const = default;
};

// A block device as a path below /proc leads to it: which device, through which node.
struct OpenedNode {
  DeviceNumber device;
  InodeKey node;
};

// How the scan sees the processes: a /proc tree (the system's, or one a test made) and what a
// path in it leads to.
struct ProcessView {
  std::filesystem::path proc_root = "/proc";
  // The block device behind a /proc/PID/fd or /proc/PID/map_files link, nothing for any other
  // file. Defaults to stat(), which follows such links even to a node deleted since.
  std::function<std::optional<OpenedNode>(const std::filesystem::path&)> node_at;
  // The device of the file system that holds the file behind such a link (or a cwd or root
  // link). Defaults to stat().
  std::function<std::optional<DeviceNumber>(const std::filesystem::path&)> file_system_at;
};

enum class DeviceUse {
  Open,     // through a descriptor, with or without O_EXCL
  Mapped,   // mapped into its memory, perhaps with the descriptor closed since
  Locked,   // a POSIX, flock or open file description lock on one of its nodes
  WorksIn,  // its working or root folder, or a file it has open or mapped, is on its file system
};

// One process that uses one of the devices asked about.
struct DeviceUser {
  int pid = 0;          // 0 when the kernel does not say (an open file description lock)
  std::string program;  // its command name, "" when unknown
  DeviceNumber device;
  DeviceUse use = DeviceUse::Open;

  bool operator==(const DeviceUser&) const = default;
};

// The processes that have one of `devices` open, mapped or locked, except those in `ignored`
// (this process: its own descriptors are not another program's). `nodes` are the inodes known to
// be nodes of those devices (their /dev entries); the ones the descriptors lead to are added, so
// that a lock taken through a node outside /dev is seen too. Processes are listed in the order of
// /proc, each use once. Reads only; any thread. A process that ends during the scan is skipped.
std::vector<DeviceUser> find_device_users(const ProcessView& view,
                                          const std::set<DeviceNumber>& devices,
                                          std::map<InodeKey, DeviceNumber> nodes,
                                          const std::set<int>& ignored);

// The users `find_device_users` finds that are still there at each of `looks` looks, with
// `pause` run between two looks. Tools that go through every disk (a loop listing, udev's blkid
// after a card comes in, a desktop's disk monitor) open each for a moment; a program that holds
// the card is there at every look. `pause` sleeps in use; a test changes its fake /proc there.
// Stops looking once nobody is left. Reads only; any thread.
std::vector<DeviceUser> find_lasting_device_users(const ProcessView& view,
                                                  const std::set<DeviceNumber>& devices,
                                                  const std::map<InodeKey, DeviceNumber>& nodes,
                                                  const std::set<int>& ignored, int looks,
                                                  const std::function<void()>& pause);

// The processes among `pids` that work in a file system of one of `devices`: their working
// folder, root folder, an open file or a mapped one lies on it. Reads only; any thread.
std::vector<DeviceUser> find_file_system_users(const ProcessView& view,
                                               const std::set<DeviceNumber>& devices,
                                               const std::vector<int>& pids);

// The node at `path` when it is a block device (following links), as the default ProcessView
// sees it.
std::optional<OpenedNode> block_node_at(const std::filesystem::path& path);

}  // namespace varnok
