/*
 * Runs the search for programs that use a card against a made-up /proc in a temporary folder.
 * FakeProc writes the files and links of each process, and its view() gives the search that folder
 * along with two functions that read device numbers out of a link's text, so no real device has to
 * be opened. The tests cover a single look at descriptors, mappings and locks, repeated looks that
 * keep only lasting users, and processes that work in the card's file systems.
 */
#include "platform/linux/linux_device_users.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr DeviceNumber kCard{7, 3};
constexpr DeviceNumber kCardPartition{259, 4};
constexpr DeviceNumber kOtherDisk{8, 0};
// The card's node in /dev, on devtmpfs (0:5), and one a user made in /tmp (on 8:1).
constexpr InodeKey kCardNode{{0, 5}, 135};
// The tests pass only kCardNode as a known node, so what this one leads to has to be learned from
// a link.
constexpr InodeKey kStrayNode{{8, 1}, 4242};

// A fake /proc: links whose text says which device and node they lead to ("7:3@0:5:135"), which
// the view's node_at reads instead of following them.
class FakeProc {
 public:
  // mkdtemp writes the name it chose over the six X's, so it needs a string it can change.
  FakeProc() {
    std::string pattern = (fs::temp_directory_path() / "varnok-proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeProc() { fs::remove_all(root_); }
  // The destructor removes the folder, so a copy would delete it while the other object still uses
  // it.
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const fs::path& root() const { return root_; }

  // Has to come before the other calls for the same pid, as it makes the folders their links are
  // put in. The name ends with a newline, which the expected users do not have.
  void process(int pid, const std::string& comm) {
    fs::create_directories(folder(pid) / "fd");
    fs::create_directories(folder(pid) / "map_files");
    write(folder(pid) / "comm", comm + "\n");
    write(folder(pid) / "maps", "");
  }
  void open(int pid, int fd, DeviceNumber device, InodeKey node) {
    fs::create_symlink(link_text(device, node), folder(pid) / "fd" / std::to_string(fd));
  }
  // The target fits neither of the view's patterns, so both functions return nothing for it, as
  // for a descriptor that leads to no device of interest.
  void open_file(int pid, int fd) {
    fs::create_symlink("/home/ann/notes.txt", folder(pid) / "fd" / std::to_string(fd));
  }
  // A folder link (cwd, root) or a descriptor of a file on the file system of `device`.
  void work_in(int pid, const std::string& link, DeviceNumber device) {
    // The link may name a place below the process's folder, as "fd/7" does. This text fails the
    // pattern of node_at, so it never counts as an opened device node.
    fs::create_symlink("on " + std::to_string(device.major) + ":" + std::to_string(device.minor),
                       folder(pid) / link);
  }
  // The line in maps tells only the file system and inode of the node; the device it leads to
  // stands in the map_files link, which is named after the same range.
  void map(int pid, const std::string& range, DeviceNumber device, InodeKey node) {
    append(folder(pid) / "maps", range + " rw-s 00000000 " + hex(node.file_system) + " " +
                                     std::to_string(node.inode) + " /somewhere\n");
    fs::create_symlink(link_text(device, node), folder(pid) / "map_files" / range);
  }
  // A lock line names a node but not its device, so the device has to come from a known node or
  // from a descriptor that reached the same node.
  void lock(int pid, InodeKey node) {
    append(root() / "locks", "1: OFDLCK ADVISORY  WRITE " + std::to_string(pid) + " " +
                                 hex(node.file_system) + ":" + std::to_string(node.inode) +
                                 " 0 EOF\n");
  }

  ProcessView view() const {
    return {root(),
            [](const fs::path& path) -> std::optional<OpenedNode> {
              std::error_code error;
              const std::string text = fs::read_symlink(path, error).string();
              unsigned dev_major = 0, dev_minor = 0, fs_major = 0, fs_minor = 0;
              unsigned long long inode = 0;
              // All five numbers have to be there: "7:3@0:5:135" gives device 7:3, file system 0:5
              // and inode 135, while "on 7:3" matches none and gives nothing.
              if (error || std::sscanf(text.c_str(), "%u:%u@%u:%u:%llu", &dev_major, &dev_minor,
                                       &fs_major, &fs_minor, &inode) != 5) {
                return std::nullopt;
              }
              return OpenedNode{{dev_major, dev_minor}, {{fs_major, fs_minor}, inode}};
            },
            [](const fs::path& path) -> std::optional<DeviceNumber> {
              std::error_code error;
              // With an error code, a missing link or a plain file gives an empty path instead of
              // an exception.
              const std::string text = fs::read_symlink(path, error).string();
              unsigned major = 0, minor = 0;
              if (error || std::sscanf(text.c_str(), "on %u:%u", &major, &minor) != 2)
                return std::nullopt;
              return DeviceNumber{major, minor};
            }};
  }

 private:
  fs::path folder(int pid) const { return root() / std::to_string(pid); }
  // For maps and locks, which hold device numbers in hex of at least two digits: 8:1 becomes
  // "08:01". The link texts use decimal.
  static std::string hex(DeviceNumber device) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x", device.major, device.minor);
    return text;
  }
  static std::string link_text(DeviceNumber device, InodeKey node) {
    return std::to_string(device.major) + ":" + std::to_string(device.minor) + "@" +
           std::to_string(node.file_system.major) + ":" + std::to_string(node.file_system.minor) +
           ":" + std::to_string(node.inode);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static void append(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  fs::path root_;
};

struct OpenerCase {
  const char* name;
  std::function<void(FakeProc&)> setup;
  std::vector<DeviceUser> expected;
};

TEST(LinuxDeviceUsersTest, FindsEveryOtherProgramThatUsesTheCard) {
  constexpr int kSelf = 50;
  const std::vector<OpenerCase> cases = {
      {"a shell holding the card without O_EXCL",
       [](FakeProc& proc) {
         proc.process(100, "bash");
         proc.open_file(100, 0);
         proc.open(100, 3, kCard, kCardNode);
       },
       {{100, "bash", kCard, DeviceUse::Open}}},
      {"a disk editor on a partition, through a node of its own",
       [](FakeProc& proc) {
         proc.process(101, "hexedit");
         proc.open(101, 4, kCardPartition, kStrayNode);
       },
       {{101, "hexedit", kCardPartition, DeviceUse::Open}}},
      {"this process's own descriptors, and another disk's users, are no other openers",
       [](FakeProc& proc) {
         proc.process(kSelf, "varnok-flasher");
         proc.open(kSelf, 5, kCard, kCardNode);
         // The node is a known one, so this lock would be reported if leaving out a process
         // covered only its descriptors.
         proc.lock(kSelf, kCardNode);
         proc.process(102, "dd");
         proc.open(102, 1, kOtherDisk, {{0, 5}, 7});
       },
       {}},
      {"a program that mapped the card and closed its descriptor",
       [](FakeProc& proc) {
         proc.process(103, "python3");
         proc.map(103, "7f00-7f10", kCard, kCardNode);
       },
       {{103, "python3", kCard, DeviceUse::Mapped}}},
      {"a mapping through a node outside /dev is looked up by its link",
       [](FakeProc& proc) {
         proc.process(104, "backup");
         proc.map(104, "7e00-7e10", kCardPartition, kStrayNode);
         // Neither node of this process is known, so both devices come from the links; this one
         // leads to another disk and must not be reported.
         proc.map(104, "7d00-7d10", kOtherDisk, {{8, 1}, 99});
       },
       {{104, "backup", kCardPartition, DeviceUse::Mapped}}},
      {"a virtual machine's open file description lock names no process",
       [](FakeProc& proc) { proc.lock(-1, kCardNode); },
       {{0, "", kCard, DeviceUse::Locked}}},
      {"a lock through a node that another program's descriptor reached",
       [](FakeProc& proc) {
         proc.process(105, "qemu-system-x86");
         proc.open(105, 9, kCardPartition, kStrayNode);
         // The line holds only 8:1 and inode 4242. The descriptor opened above is what ties that
         // node to the partition, and so the lock as well.
         proc.lock(105, kStrayNode);
       },
       {{105, "qemu-system-x86", kCardPartition, DeviceUse::Open},
        {105, "qemu-system-x86", kCardPartition, DeviceUse::Locked}}},
  };
  for (const OpenerCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeProc proc;
    // An entry whose name is not a pid, which the search has to pass over.
    fs::create_directories(proc.root() / "self");
    test.setup(proc);
    // The partition is searched for but has no known node, and kSelf is the process to leave out.
    // The result is compared in order, so a process's open use comes before its lock.
    const std::vector<DeviceUser> found =
        find_device_users(proc.view(), {kCard, kCardPartition}, {{kCardNode, kCard}}, {kSelf});
    EXPECT_EQ(found, test.expected);
  }
}

TEST(LinuxDeviceUsersTest, OnlyAnOpenerThatStaysThroughEveryLookHoldsTheCard) {
  FakeProc proc;
  proc.process(300, "losetup");
  proc.open(300, 3, kCard, kCardNode);
  proc.process(301, "bash");
  proc.open(301, 3, kCard, kCardNode);
  int pauses = 0;
  // The listing tool lets go of the card between the first look and the second.
  const std::vector<DeviceUser> found =
      find_lasting_device_users(proc.view(), {kCard}, {{kCardNode, kCard}}, {}, 3, [&] {
        // Runs between two looks: process 300 is there in the first and gone in the second, so it
        // must drop out although it was found once.
        if (++pauses == 1)
          fs::remove(proc.root() / "300" / "fd" / "3");
      });
  EXPECT_EQ(found, (std::vector<DeviceUser>{{301, "bash", kCard, DeviceUse::Open}}));
  // Three looks have two pauses between them, and none follows the last.
  EXPECT_EQ(pauses, 2);

  fs::remove(proc.root() / "301" / "fd" / "3");
  pauses = 0;
  EXPECT_TRUE(find_lasting_device_users(proc.view(), {kCard}, {{kCardNode, kCard}}, {}, 3, [&] {
                ++pauses;
              }).empty());
  EXPECT_EQ(pauses, 0) << "nobody to look at again";
}

TEST(LinuxDeviceUsersTest, FindsTheProcessesThatWorkInTheCardsFileSystems) {
  FakeProc proc;
  proc.process(200, "sleep");
  proc.work_in(200, "cwd", kCardPartition);
  proc.process(201, "sh");
  proc.work_in(201, "root", kCard);
  proc.process(202, "editor");
  // A file open on the partition's file system counts as working in it, just as a working or root
  // folder does.
  proc.work_in(202, "fd/7", kCardPartition);
  proc.process(203, "bash");
  proc.work_in(203, "cwd", kOtherDisk);
  // Works in the card's file system too, but its pid is not in the list given below, and only
  // listed processes are to be reported. Process 203 is listed but works on another disk.
  proc.process(204, "ignored");
  proc.work_in(204, "cwd", kCard);
  const std::vector<DeviceUser> found =
      find_file_system_users(proc.view(), {kCard, kCardPartition}, {200, 201, 202, 203});
  const std::vector<DeviceUser> expected = {{200, "sleep", kCardPartition, DeviceUse::WorksIn},
                                            {201, "sh", kCard, DeviceUse::WorksIn},
                                            {202, "editor", kCardPartition, DeviceUse::WorksIn}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace varnok
