#include <algorithm>

#include "fuzz_support.h"
#include "platform/linux/linux_fat_partition.h"
#include "platform/linux/linux_partition_probe.h"

// The partition table and file systems of a card, read from its first bytes, and the search for
// its one FAT partition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnok;
  static fuzz::ScratchFile file("card.img");
  const std::filesystem::path& path = file.write(fuzz::as_text(data, size));

  const Result<std::vector<ProbedPartition>> partitions = probe_partitions(path);
  if (!partitions)
    return 0;
  for (const ProbedPartition& partition : *partitions)
    fuzz::require(partition.number > 0 && partition.size_bytes > 0, "a partition has a place");
  if (const Result<std::uint32_t> fat = single_fat_partition(*partitions)) {
    const auto is_chosen = [&](const ProbedPartition& p) { return p.number == *fat; };
    fuzz::require(std::any_of(partitions->begin(), partitions->end(), is_chosen),
                  "the FAT partition is one of the card's");
  }
  return 0;
}
