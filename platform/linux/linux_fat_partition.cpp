/*
 * Filters probed partitions by file system name and treats both zero and several matches as
 * invalid input, so a caller never receives an arbitrary choice.
 */
#include "platform/linux/linux_fat_partition.h"

#include <optional>

#include "core/app/utf8.h"

namespace varnok {

bool is_fat_filesystem(std::string_view fs_type) {
  fs_type = trim_whitespace(fs_type);
  return fs_type == "vfat" || fs_type == "msdos";
}

Result<std::uint32_t> single_fat_partition(const std::vector<ProbedPartition>& partitions) {
  std::optional<std::uint32_t> found;
  for (const ProbedPartition& partition : partitions) {
    if (!is_fat_filesystem(partition.fs_type))
      continue;
    if (found)
      return fail(AppError::invalid_input("multiple FAT partitions found on flashed disk"));
    // The number comes from the partition entry and can differ from its index in the vector.
    found = partition.number;
  }
  if (!found)
    return fail(AppError::invalid_input("no FAT partition found on flashed disk"));
  return *found;
}

}  // namespace varnok
