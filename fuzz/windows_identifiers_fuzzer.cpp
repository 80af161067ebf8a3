/*
 * Parses arbitrary text as a disk name and as a partition identifier, and checks that each
 * accepted value survives being written out and parsed again.
 */
#include "core/storage/partition_identifier.h"
#include "core/storage/target_identifier.h"
#include "fuzz_support.h"

// Target identifiers ("PhysicalDrive3") and partition identifiers ("3:1") as the page sends them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const std::string_view text = varnok::fuzz::as_text(data, size);

  if (const varnok::Result<std::uint32_t> disk = varnok::parse_disk_number(text)) {
    const varnok::Result<std::uint32_t> again =
        varnok::parse_disk_number(varnok::target_device_for_disk(*disk));
    require(again && *again == *disk, "a disk number survives its device name");
    // The path is made from the original text, not from the parsed number, so both readings of it
    // must agree: disk 3 needs a path ending in 3.
    const varnok::Result<std::string> path = varnok::physical_drive_path(text);
    require(path && path->ends_with(std::to_string(*disk)), "the raw path names the same disk");
  }

  if (const auto address = varnok::parse_partition_identifier(text)) {
    const auto again =
        varnok::parse_partition_identifier(varnok::partition_identifier_text(*address));
    require(again && *again == *address, "a partition address survives its identifier");
  }
  return 0;
}
