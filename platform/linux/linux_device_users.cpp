/*
 * Reads a /proc tree to find which processes use given block devices. find_device_users runs one
 * OpenerScan: the descriptors and mappings of each process come first and the system's lock table
 * last, since the nodes met on the way are what lets a lock line be matched to a device.
 * find_lasting_device_users repeats that scan and keeps the users common to all looks.
 * find_file_system_users is a separate walk that compares the file system a file lies on, not the
 * device a node stands for. A folder or file that cannot be read counts as empty, not as an error.
 */
#include "platform/linux/linux_device_users.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_text_file.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The whole text must be the number: "", "12a", "0x1f" in base 16 and a value too large for Number
// all give nothing. A minus sign passes for int only, which scan_locks needs for a PID of -1.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

// "fd:01" as maps and locks write a file system's device: hexadecimal.
std::optional<DeviceNumber> parse_hex_device(std::string_view text) {
  // "fd:01" gives {253, 1}. The split is at the first colon, so "00:05:135" fails on "05:135";
  // callers with an inode at the end cut it off first.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto major = parse_number<unsigned>(text.substr(0, colon), 16);
  const auto minor = parse_number<unsigned>(text.substr(colon + 1), 16);
  if (!major || !minor)
    return std::nullopt;
  return DeviceNumber{*major, *minor};
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;)
    words.push_back(std::move(word));
  return words;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(std::move(line));
  return lines;
}

// Names such as "self" or "sys" fail to parse, so a process is not met a second time through a
// link. The sort is by number, 99 before 100, and sets the order of the results.
std::vector<int> process_ids(const fs::path& proc_root) {
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    if (const auto pid = parse_number<int>(it->path().filename().string(), 10); pid && *pid > 0)
      pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Takes st_dev, the file system that holds the file; block_node_at takes its device from st_rdev,
// the one a node stands for.
std::optional<DeviceNumber> file_system_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return DeviceNumber{::major(info.st_dev), ::minor(info.st_dev)};
}

// One pass over /proc: what every process has open and mapped, then the system's locks.
class OpenerScan {
 public:
  // The view, devices and ignored set are kept by reference and must outlive the scan; nodes is a
  // copy of its own because it grows.
  OpenerScan(const ProcessView& view, const std::set<DeviceNumber>& devices,
             std::map<InodeKey, DeviceNumber> nodes, const std::set<int>& ignored)
      : view_(view), devices_(devices), nodes_(std::move(nodes)), ignored_(ignored) {}

  void scan_process(int pid) {
    const fs::path folder = view_.proc_root / std::to_string(pid);
    std::error_code error;
    for (fs::directory_iterator it(folder / "fd", error), end; !error && it != end;
         it.increment(error)) {
      if (const std::optional<OpenedNode> node = view_.node_at(it->path());
          node && devices_.contains(node->device)) {
        nodes_.emplace(node->node, node->device);
        add(pid, node->device, DeviceUse::Open);
      }
    }
    for (const std::string& line : lines_of(folder / "maps")) {
      if (const std::optional<DeviceNumber> device = mapped_device(folder, line))
        add(pid, *device, DeviceUse::Mapped);
    }
  }

  void scan_locks() {
    for (const std::string& line : lines_of(view_.proc_root / "locks")) {
      const std::vector<std::string> words = words_of(line);
      // "1: POSIX ADVISORY WRITE 4177 00:05:135 0 EOF"; a waiter's line has "->" after the number.
      for (std::size_t i = 1; i < words.size(); ++i) {
        // The last colon parts file system from inode: "00:05:135" becomes "00:05" and 135.
        const std::size_t last_colon = words[i].rfind(':');
        const auto file_system = last_colon == std::string::npos
                                     ? std::nullopt
                                     : parse_hex_device(words[i].substr(0, last_colon));
        const auto inode = last_colon == std::string::npos
                               ? std::nullopt
                               : parse_number<std::uint64_t>(words[i].substr(last_colon + 1), 10);
        // The first word of that form is the file, and the word before it is the PID. Searching
        // for it, instead of counting words, copes with the shift a waiter's "->" causes.
        if (!file_system || !inode)
          continue;
        const auto found = nodes_.find({*file_system, *inode});
        const auto pid = parse_number<int>(words[i - 1], 10);
        // An open file description lock is listed with PID -1, which becomes 0, the value for an
        // unknown process.
        if (found != nodes_.end() && pid)
          add(std::max(*pid, 0), found->second, DeviceUse::Locked);
        break;
      }
    }
  }

  std::vector<DeviceUser> take() { return std::move(found_); }

 private:
  // "7f3a-7f3b r--s 00000000 00:05 135 /dev/loop3": the inode names the node; one not known as a
  // node of the devices is looked at through map_files once for the whole scan.
  std::optional<DeviceNumber> mapped_device(const fs::path& folder, const std::string& line) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 5)
      return std::nullopt;
    const auto file_system = parse_hex_device(words[3]);
    const auto inode = parse_number<std::uint64_t>(words[4], 10);
    // Inode 0 marks memory with no file behind it, such as heap or stack.
    if (!file_system || !inode || *inode == 0)
      return std::nullopt;
    const InodeKey key{*file_system, *inode};
    if (const auto known = nodes_.find(key); known != nodes_.end())
      return known->second;
    // A lookup that finds no block device is remembered too, so a library mapped by hundreds of
    // processes costs one lookup.
    const auto [seen, first] = resolved_.try_emplace(key);
    if (first) {
      if (const std::optional<OpenedNode> node = view_.node_at(folder / "map_files" / words[0]))
        seen->second = node->device;
    }
    if (seen->second && devices_.contains(*seen->second))
      return seen->second;
    return std::nullopt;
  }

  // Two descriptors on one device give one entry, but a device both open and mapped gives two, as
  // the use is part of the comparison. The ignored check is needed here as well because lock lines
  // bypass the per-process loop.
  void add(int pid, DeviceNumber device, DeviceUse use) {
    if (ignored_.contains(pid))
      return;
    DeviceUser opener{pid, "", device, use};
    if (pid > 0)
      opener.program = read_text_file(view_.proc_root / std::to_string(pid) / "comm").value_or("");
    if (std::find(found_.begin(), found_.end(), opener) == found_.end())
      found_.push_back(std::move(opener));
  }

  const ProcessView& view_;
  const std::set<DeviceNumber>& devices_;
  std::map<InodeKey, DeviceNumber> nodes_;
  // An empty value means the lookup was made and led to no block device.
  std::map<InodeKey, std::optional<DeviceNumber>> resolved_;
  const std::set<int>& ignored_;
  std::vector<DeviceUser> found_;
};

}  // namespace

std::vector<DeviceUser> find_file_system_users(const ProcessView& view,
                                               const std::set<DeviceNumber>& devices,
                                               const std::vector<int>& pids) {
  const auto file_system_at = view.file_system_at ? view.file_system_at : file_system_of;
  std::vector<DeviceUser> found;
  for (const int pid : pids) {
    const fs::path folder = view.proc_root / std::to_string(pid);
    std::vector<fs::path> links = {folder / "cwd", folder / "root"};
    for (const char* listing : {"fd", "map_files"}) {
      // Each listing has its own error, so an unreadable map_files does not lose the links found
      // in fd.
      std::error_code error;
      for (fs::directory_iterator it(folder / listing, error), end; !error && it != end;
           it.increment(error)) {
        links.push_back(it->path());
      }
    }
    for (const fs::path& link : links) {
      const std::optional<DeviceNumber> device = file_system_at(link);
      if (device && devices.contains(*device)) {
        found.push_back(
            {pid, read_text_file(folder / "comm").value_or(""), *device, DeviceUse::WorksIn});
        // One match is enough: a process gets a single entry, for the first matching link in the
        // order cwd, root, fd, map_files.
        break;
      }
    }
  }
  return found;
}

std::optional<OpenedNode> block_node_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
    return std::nullopt;
  return OpenedNode{{::major(info.st_rdev), ::minor(info.st_rdev)},
                    {{::major(info.st_dev), ::minor(info.st_dev)}, info.st_ino}};
}

std::vector<DeviceUser> find_device_users(const ProcessView& view,
                                          const std::set<DeviceNumber>& devices,
                                          std::map<InodeKey, DeviceNumber> nodes,
                                          const std::set<int>& ignored) {
  // Works on a copy so the default can be filled in without changing the caller's view; it is
  // declared before the scan that refers to it.
  ProcessView seen = view;
  if (!seen.node_at)
    seen.node_at = block_node_at;
  OpenerScan scan(seen, devices, std::move(nodes), ignored);
  for (const int pid : process_ids(seen.proc_root)) {
    if (!ignored.contains(pid))
      scan.scan_process(pid);
  }
  scan.scan_locks();
  return scan.take();
}

std::vector<DeviceUser> find_lasting_device_users(const ProcessView& view,
                                                  const std::set<DeviceNumber>& devices,
                                                  const std::map<InodeKey, DeviceNumber>& nodes,
                                                  const std::set<int>& ignored, int looks,
                                                  const std::function<void()>& pause) {
  std::vector<DeviceUser> users = find_device_users(view, devices, nodes, ignored);
  // With looks = 3 there are at most three scans and two pauses; with 1 or less there is one scan
  // and no pause.
  for (int look = 1; look < looks && !users.empty(); ++look) {
    pause();
    const std::vector<DeviceUser> again = find_device_users(view, devices, nodes, ignored);
    // Users are only ever removed, so one that first appears at a later look is not reported. All
    // fields must match: a process that goes from open to mapped between looks drops out.
    std::erase_if(users, [&again](const DeviceUser& user) {
      return std::find(again.begin(), again.end(), user) == again.end();
    });
  }
  return users;
}

}  // namespace varnok
