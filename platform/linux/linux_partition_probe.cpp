/*
 * Reads a disk's partition table through libblkid, then probes the byte range of each usable
 * partition for a file system. The pin is checked on the opened descriptor before any probing, and
 * the table probe and the partition probes all use that descriptor, so the path is not resolved a
 * second time.
 */
#include "platform/linux/linux_partition_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "core/app/app_error.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

// libblkid counts partition positions in 512-byte sectors whatever the disk's sector size.
constexpr std::uint64_t kBlkidSectorBytes = 512;

struct ProbeDeleter {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// An empty result covers a failed probe, an ambiguous one and an unknown file system alike, so the
// partition stays in the caller's list without a type.
std::string filesystem_in(int fd, std::uint64_t offset, std::uint64_t size) {
  ProbePtr probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                       static_cast<blkid_loff_t>(size)) != 0) {
    return {};
  }
  blkid_probe_enable_partitions(probe.get(), 0);
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(probe.get()) != 0)
    return {};
  const char* type = nullptr;
  if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || type == nullptr)
    return {};
  // The text belongs to the probe; the returned string copies it before the probe is freed.
  return type;
}

}  // namespace

Result<std::vector<ProbedPartition>> probe_partitions(const std::filesystem::path& disk_path,
                                                      const std::optional<MediumPin>& pin) {
  UniqueFd fd(::open(disk_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return fail(linux_os_error("cannot open " + disk_path.string(), errno));
  if (Status same = check_medium(fd.get(), pin); !same)
    return fail(same.error());
  ProbePtr probe(blkid_new_probe());
  // Offset and size 0 select the whole device. errno may be unset when libblkid fails, hence the
  // fallback to EIO.
  if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0)
    return fail(linux_os_error("cannot read " + disk_path.string(), errno != 0 ? errno : EIO));
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);

  std::vector<ProbedPartition> partitions;
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  // A null list is taken as a disk without partitions, so the result is empty and not an error.
  if (list == nullptr)
    return partitions;
  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition partition = blkid_partlist_get_partition(list, i);
    // An extended partition is only a container; the logical partitions in it have entries of
    // their own.
    if (partition == nullptr || blkid_partition_is_extended(partition))
      continue;
    const blkid_loff_t start = blkid_partition_get_start(partition);
    const blkid_loff_t size = blkid_partition_get_size(partition);
    const int number = blkid_partition_get_partno(partition);
    // Negative values must be dropped before the casts below, which would turn -1 into a huge
    // unsigned number. A size of 0 has to go too, since libblkid would take it as a request to use
    // the device's own size.
    if (start < 0 || size <= 0 || number <= 0)
      continue;
    ProbedPartition probed;
    probed.number = static_cast<std::uint32_t>(number);
    // A start of 2048 sectors becomes 2048 * 512 = 1048576 bytes.
    probed.offset_bytes = static_cast<std::uint64_t>(start) * kBlkidSectorBytes;
    probed.size_bytes = static_cast<std::uint64_t>(size) * kBlkidSectorBytes;
    probed.fs_type = filesystem_in(fd.get(), probed.offset_bytes, probed.size_bytes);
    partitions.push_back(std::move(probed));
  }
  return partitions;
}

}  // namespace varnok
