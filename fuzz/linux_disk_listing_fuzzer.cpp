/*
 * Builds up to 16 made-up disks, marks some as system disks and checks which of them become flash
 * targets. There may be fewer targets than disks but not more, and neither a system disk nor one
 * of size zero may get through.
 */
#include "fuzz_support.h"
#include "platform/linux/linux_disk_listing.h"

namespace {

varnok::SysfsDisk take_disk(FuzzedDataProvider& input) {
  varnok::SysfsDisk disk;
  disk.name = input.ConsumeRandomLengthString(16);
  disk.device_path = input.ConsumeRandomLengthString(96);
  // The full 64-bit range includes counts whose size in bytes no longer fits 64 bits, from 2^55
  // sectors of 512 bytes upwards.
  disk.size_sectors = input.ConsumeIntegral<std::uint64_t>();
  disk.read_only = input.ConsumeBool();
  disk.vendor = input.ConsumeRandomLengthString(16);
  disk.model = input.ConsumeRandomLengthString(32);
  disk.card_type = input.ConsumeRandomLengthString(8);
  disk.card_name = input.ConsumeRandomLengthString(16);
  return disk;
}

}  // namespace

// The facts sysfs publishes about disks (sizes, paths, vendor and model strings), turned into
// the flash targets the page lists.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  FuzzedDataProvider input(data, size);
  varnok::TargetSelection selection;
  selection.list_loop_devices = input.ConsumeBool();
  std::vector<varnok::SysfsDisk> disks;
  while (input.remaining_bytes() > 0 && disks.size() < 16) {
    disks.push_back(take_disk(input));
    // System disks are marked by name, so a second disk that happens to have the same name counts
    // as one too.
    if (input.ConsumeBool())
      selection.system_disks.insert(disks.back().name);
  }

  const std::vector<varnok::FlashTarget> targets = varnok::select_flash_targets(disks, selection);
  require(targets.size() <= disks.size(), "no target without a disk");
  for (const varnok::FlashTarget& target : targets) {
    require(!selection.system_disks.contains(target.device), "a system disk is never offered");
    require(target.size_bytes > 0, "an empty drive is never offered");
  }
  return 0;
}
