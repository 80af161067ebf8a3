/*
 * Gives the same text to the parsers for mounts, swap areas and device numbers, then runs the
 * mount filters on what was parsed. The filters may only narrow the list.
 */
#include "fuzz_support.h"
#include "platform/linux/linux_mountinfo.h"

// /proc/self/mountinfo and /proc/swaps, whatever the kernel or a container runtime put into them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const std::string_view text = varnok::fuzz::as_text(data, size);

  const std::vector<varnok::MountEntry> mounts = varnok::parse_mountinfo(text);
  for (const varnok::MountEntry& mount : mounts)
    require(!mount.fs_type.empty(), "a mount has a file-system type");
  const std::vector<varnok::MountEntry> system = varnok::system_mounts(mounts);
  require(system.size() <= mounts.size(), "system mounts are among the mounts");

  std::set<varnok::DeviceNumber> devices;
  std::set<std::string> sources;
  // Taking indices 0, 2, 4 and so on leaves mounts that were not asked for, so the filter has
  // something to drop.
  for (std::size_t i = 0; i < mounts.size(); i += 2) {
    devices.insert(mounts[i].device);
    sources.insert(mounts[i].source);
  }
  const auto found = varnok::mounts_of_devices(mounts, devices, sources);
  require(found.size() <= mounts.size(), "the mounts of some devices are among the mounts");
  for (const varnok::MountEntry& mount : mounts) {
    // `mount` is itself in the list, so with three mounts at most two can lie inside it.
    require(varnok::mounts_inside(mounts, mount).size() < mounts.size(),
            "a mount is never inside itself");
  }

  for (const varnok::SwapEntry& swap : varnok::parse_swaps(text))
    require(swap.path.starts_with('/'), "a swap area has an absolute path");

  varnok::DeviceNumber number;
  if (varnok::parse_device_number(text, number)) {
    varnok::DeviceNumber again;
    // Numbers are compared, not text, so the input need not be spelled the way `to_string` writes
    // it.
    require(varnok::parse_device_number(
                std::to_string(number.major) + ":" + std::to_string(number.minor), again) &&
                again == number,
            "a device number survives its text");
  }
  return 0;
}
