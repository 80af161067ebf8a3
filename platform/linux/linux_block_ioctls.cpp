#include "platform/linux/linux_block_ioctls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <span>

#include "core/storage/disk_identity.h"
#include "platform/linux/linux_os_error.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {

int reread_partition_table(int fd) {
  return ::ioctl(fd, BLKRRPART) == 0 ? 0 : errno;
}

int drop_cached_blocks(int fd) {
  return ::ioctl(fd, BLKFLSBUF, 0) == 0 ? 0 : errno;
}

namespace {

// One SCSI command as the sg driver takes it, with room for what the device sends back; the
// number of bytes it sent, or nothing when it refused the command.
std::optional<std::size_t> send_scsi_command(int fd, std::array<unsigned char, 6> command,
                                             std::span<unsigned char> data_in = {}) {
  std::array<unsigned char, 32> sense{};
  sg_io_hdr_t request{};
  request.interface_id = 'S';
  request.dxfer_direction = data_in.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
  request.dxfer_len = static_cast<unsigned int>(data_in.size());
  request.dxferp = data_in.data();
  request.cmd_len = command.size();
  request.cmdp = command.data();
  request.mx_sb_len = sense.size();
  request.sbp = sense.data();
  request.timeout = 10000;  // milliseconds
  const bool done = ::ioctl(fd, SG_IO, &request) == 0 && request.status == 0 &&
                    request.host_status == 0 && request.driver_status == 0;
  if (!done || request.resid < 0 || static_cast<std::size_t>(request.resid) > data_in.size())
    return std::nullopt;
  return data_in.size() - static_cast<std::size_t>(request.resid);
}

}  // namespace

void eject_medium(int fd) {
  constexpr unsigned char kAllowMediumRemoval = 0x1e;
  constexpr unsigned char kStartStopUnit = 0x1b;
  constexpr unsigned char kLoadEject = 0x02;  // eject, without the start bit
  if (!send_scsi_command(fd, {kAllowMediumRemoval, 0, 0, 0, 0, 0}))
    return;
  send_scsi_command(fd, {kStartStopUnit, 0, 0, 0, kLoadEject, 0});
}

std::optional<bool> scsi_write_protect_flag(int fd) {
  constexpr unsigned char kModeSense6 = 0x1a;
  constexpr unsigned char kAllPages = 0x3f;
  // The length the kernel and other systems ask USB card readers for: some hang on others.
  constexpr unsigned char kLength = 192;
  constexpr std::size_t kHeaderLength = 4;
  constexpr unsigned char kWriteProtected = 0x80;
  std::array<unsigned char, kLength> answer{};
  const std::optional<std::size_t> received =
      send_scsi_command(fd, {kModeSense6, 0, kAllPages, 0, kLength, 0}, answer);
  if (!received || *received < kHeaderLength)
    return std::nullopt;
  // The header's device-specific parameter.
  return (answer[2] & kWriteProtected) != 0;
}

bool is_read_only_device(int fd) {
  int read_only = 0;
  return ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

std::optional<std::uint64_t> disk_sequence(int fd) {
  std::uint64_t sequence = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0)
    return std::nullopt;
  return sequence;
}

Status check_medium(int fd, const std::optional<MediumPin>& pin) {
  // A kernel that numbered the medium when it was listed numbers it on every handle, so a
  // handle without a number is no proof either.
  if (pin && disk_sequence(fd) != pin->sequence)
    return fail(card_changed_error(pin->target_device));
  return {};
}

Result<std::uint64_t> block_device_size(int fd, const std::filesystem::path& path) {
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
    return fail(linux_os_error("cannot read the size of " + path.string(), errno));
  return size;
}

Status rescan_partition_table(const std::filesystem::path& path,
                              const std::optional<MediumPin>& pin) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return fail(linux_os_error("cannot open " + path.string(), errno));
  if (Status same = check_medium(fd.get(), pin); !same)
    return same;
  // Reads after a raw write must come from the device, not from blocks cached before it.
  if (const int error = drop_cached_blocks(fd.get()); error != 0)
    return fail(linux_os_error("cannot drop cached blocks of " + path.string(), error));
  const int error = reread_partition_table(fd.get());
  if (error != 0 && error != EINVAL && error != EBUSY)
    return fail(linux_os_error("cannot re-read the partition table of " + path.string(), error));
  return {};
}

}  // namespace varnok
