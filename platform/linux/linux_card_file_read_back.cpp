#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "core/storage/system_commands.h"
#include "platform/linux/linux_device_names.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_partition_probe.h"
#include "platform/linux/linux_storage_backend.h"
#include "platform/linux/posix_command_runner.h"
#include "platform/linux/user_space_fat.h"

namespace varnok {

// Reads the file with mtools from the whole disk at the partition's offset, after the kernel has
// written out and dropped what it caches of the disk, so the bytes come from the card. The card
// is unmounted by now and still held by this backend, so nothing else changes it meanwhile.
Result<CardFile> LinuxStorageBackend::read_back_card_file(const PartitionId& partition,
                                                          std::string_view file_name) {
  const Result<LinuxPartitionRef> ref = parse_linux_partition_id(partition);
  if (!ref)
    return fail(ref.error());
  const std::filesystem::path disk = linux_raw_device_path(ref->disk_name);
  const Result<std::vector<ProbedPartition>> partitions =
      probe_partitions(disk, pin_of(ref->disk_name));
  if (!partitions)
    return fail(partitions.error());
  const auto probed =
      std::find_if(partitions->begin(), partitions->end(),
                   [&](const ProbedPartition& p) { return p.number == ref->number; });
  if (probed == partitions->end())
    return fail(AppError::invalid_input("partition `" + partition.text + "` is gone"));

  const Result<UniqueFd> fd = open_pinned(ref->disk_name, O_RDONLY | O_CLOEXEC);
  if (!fd)
    return fail(fd.error());
  if (::ioctl(fd->get(), BLKFLSBUF, 0) != 0)
    return fail(linux_os_error("cannot drop the cached blocks of " + disk.string(), errno));

  PosixCommandRunner runner;
  const UserSpaceFatVolume volume{{}, ref->disk_name, disk, probed->offset_bytes};
  const Result<CommandOutput> output =
      runner.run(fat_file_read_command(volume, std::string(file_name)));
  if (!output)
    return fail(output.error());
  const std::optional<std::filesystem::path> node = partition_node(ref->disk_name, *probed);
  const std::string where =
      node ? node->string() : disk.string() + " partition " + std::to_string(ref->number);
  if (output->exit_code != 0) {
    return fail(AppError::io(
        IoError::custom(IoKind::Other, "mtype could not read " + std::string(file_name) + " from " +
                                           where + ": " + summarize_command_failure(*output))));
  }
  return CardFile{output->standard_output, std::string(file_name) + " on " + where};
}

}  // namespace varnok
