/*
 * Parses arbitrary text as a disk name and as a partition identifier, and checks that accepted
 * ones lead to a valid device path or survive being formatted again.
 */
#include "fuzz_support.h"
#include "platform/linux/linux_device_names.h"

// Linux target devices ("sdb") and partition identifiers ("sdb:1") as the page sends them back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const std::string text(varnok::fuzz::as_text(data, size));

  if (const varnok::Result<std::string> disk = varnok::parse_linux_target_device(text)) {
    const std::filesystem::path device = varnok::linux_raw_device_path(*disk);
    // A path such as /dev/a/b has the parent /dev/a and would fail here, which keeps slashes out
    // of accepted names.
    require(device.parent_path() == "/dev" && device.filename() == *disk,
            "a target device names an entry of /dev and nothing else");
  }

  if (const auto partition = varnok::parse_linux_partition_id(varnok::PartitionId{text})) {
    require(varnok::parse_linux_target_device(partition->disk_name).has_value(),
            "a partition lies on a valid disk name");
    const auto again =
        varnok::parse_linux_partition_id(varnok::format_linux_partition_id(*partition));
    require(again && *again == *partition, "a partition survives its identifier");
  }
  return 0;
}
