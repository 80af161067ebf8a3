#include "core/flashing/capacity_probe.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "core/app/flash_progress.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/size_text.h"
#include "core/flashing/write_and_verify.h"

namespace varnok {
namespace {

constexpr char kBlockMagic[8] = {'V', 'A', 'R', 'N', 'O', 'K', 'C', 'P'};
constexpr std::size_t kZeroPieceBytes = 1024 * 1024;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t value = (state += 0x9e3779b97f4a7c15ull);
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

void put_u64(std::byte* at, std::uint64_t value) {
  for (int index = 0; index < 8; ++index)
    at[index] = static_cast<std::byte>(value >> (8 * index));
}

std::uint64_t header_length(const RawDisk& disk, std::uint64_t image_size) {
  return std::min({image_size, FLASH_CHUNK_BYTES, disk.capacity_bytes()});
}

// The header area as a failed flash leaves it: zero, so the card holds no partition table that
// a system might mount. Best effort: the card has already been refused.
void zero_header_area(RawDisk& disk, std::uint64_t image_size) {
  const std::vector<std::byte> zeros(kZeroPieceBytes);
  const std::uint64_t length = header_length(disk, image_size);
  disk.set_position(0);
  while (disk.position() < length) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - disk.position()));
    if (!disk.write_all(std::span(zeros).first(piece)))
      return;
  }
  (void)disk.flush();
}

}  // namespace

CapacityProbe::CapacityProbe(const ProbeTarget& target, std::uint64_t capacity,
                             std::uint64_t block_length, Key key)
    : target_(target), capacity_(capacity), block_length_(block_length), key_(key) {}

Result<CapacityProbe> CapacityProbe::run(DeviceOpener& devices, const ProbeTarget& target,
                                         const CancelFlag& flash_cancel) {
  if (auto canceled = check_flash_canceled(flash_cancel); !canceled)
    return fail(canceled.error());
  const auto geometry = probe_raw_disk_geometry(devices, target.device_path);
  if (!geometry)
    return fail(geometry.error());
  auto disk = RawDisk::open(devices, target.device_path, *geometry);
  if (!disk)
    return fail(disk.error());
  std::random_device entropy;
  const Key key{(std::uint64_t{entropy()} << 32) | entropy(),
                (std::uint64_t{entropy()} << 32) | entropy()};
  CapacityProbe probe(target, disk->capacity_bytes(), probe_block_length(disk->sector_size()), key);
  const std::vector<std::uint64_t> positions =
      plan_probe_positions(probe.capacity_, probe.block_length_);
  std::vector<ProbeOutcome> outcomes;
  for (const std::uint64_t position : positions)
    outcomes.push_back({position, true});
  // Why the lowest block was lost, when the card said: a card that takes no write at all (a
  // locked or broken one) fails with that, not as a counterfeit.
  std::optional<AppError> lowest_error = probe.write_blocks(*disk, outcomes);
  // A flush that fails after every block was written is reported as itself unless the blocks
  // show what went wrong.
  const Status flushed = disk->flush();
  if (auto read_error = probe.read_back(*disk, outcomes); read_error && !lowest_error)
    lowest_error = std::move(read_error);
  if (const auto kept = kept_capacity(outcomes, probe.block_length_)) {
    zero_header_area(*disk, target.image_size);
    if (*kept == 0 && lowest_error)
      return fail(*lowest_error);
    return fail(probe.counterfeit(*kept));
  }
  if (!flushed)
    return fail(flushed.error());
  if (auto cleared = probe.clear_header_blocks(*disk, positions); !cleared)
    return fail(cleared.error());
  std::copy_if(positions.begin(), positions.end(), std::back_inserter(probe.past_image_),
               [&](std::uint64_t position) { return position >= target.image_size; });
  return probe;
}

std::optional<AppError> CapacityProbe::write_blocks(RawDisk& disk,
                                                    std::vector<ProbeOutcome>& outcomes) const {
  std::optional<AppError> lowest_error;
  for (auto outcome = outcomes.rbegin(); outcome != outcomes.rend(); ++outcome) {
    disk.set_position(outcome->position);
    const Status written = disk.write_all(block_at(outcome->position));
    outcome->held = written.has_value();
    if (!written && outcome->position == 0)
      lowest_error = written.error();
  }
  return lowest_error;
}

std::optional<AppError> CapacityProbe::read_back(RawDisk& disk,
                                                 std::vector<ProbeOutcome>& outcomes) const {
  std::optional<AppError> lowest_error;
  std::vector<std::byte> scratch(block_length_);
  for (ProbeOutcome& outcome : outcomes) {
    if (!outcome.held)
      continue;
    const Result<bool> same = holds_block(disk, outcome.position, scratch);
    outcome.held = same && *same;
    if (!same && outcome.position == 0)
      lowest_error = same.error();
  }
  return lowest_error;
}

// The engine puts zeros in the header's place before anything else; until then, a flash stopped
// here leaves no probe block where the header goes either.
Status CapacityProbe::clear_header_blocks(RawDisk& disk,
                                          const std::vector<std::uint64_t>& positions) const {
  const std::vector<std::byte> zeros(block_length_);
  for (const std::uint64_t position : positions) {
    if (position >= header_length(disk, target_.image_size))
      break;
    disk.set_position(position);
    if (auto written = disk.write_all(zeros); !written)
      return written;
  }
  return {};
}

Result<CapacityProbe> probe_cleaned_card(const Status& cleaned, DeviceOpener& devices,
                                         const ProbeTarget& target,
                                         const CancelFlag& flash_cancel) {
  if (cleaned)
    return CapacityProbe::run(devices, target, flash_cancel);
  if (cleaned.error().kind() != ErrorKind::Io)
    return fail(cleaned.error());
  const auto probe = CapacityProbe::run(devices, target, flash_cancel);
  // The probe's only InvalidInput is its counterfeit verdict.
  if (!probe && probe.error().kind() == ErrorKind::InvalidInput)
    return fail(probe.error());
  return fail(cleaned.error());
}

Status CapacityProbe::recheck(RawDisk& disk) const {
  std::vector<std::byte> scratch(block_length_);
  std::vector<ProbeOutcome> outcomes;
  for (const std::uint64_t position : past_image_) {
    const Result<bool> same = holds_block(disk, position, scratch);
    outcomes.push_back({position, same && *same});
  }
  const auto kept = kept_capacity(outcomes, block_length_);
  if (!kept)
    return {};
  // The image below the blocks was verified, so the card keeps at least that much.
  return fail(counterfeit(std::max(*kept, target_.image_size)));
}

std::vector<std::byte> CapacityProbe::block_at(std::uint64_t position) const {
  std::vector<std::byte> block(block_length_);
  std::memcpy(block.data(), kBlockMagic, sizeof kBlockMagic);
  put_u64(block.data() + 8, position);
  put_u64(block.data() + 16, key_[0]);
  put_u64(block.data() + 24, key_[1]);
  // The rest differs with the position and the run, so no part of a block passes for another's.
  std::uint64_t state = key_[0] ^ (position * 0x9e3779b97f4a7c15ull) ^ key_[1];
  for (std::size_t at = 32; at + 8 <= block.size(); at += 8)
    put_u64(block.data() + at, splitmix64(state));
  return block;
}

Result<bool> CapacityProbe::holds_block(RawDisk& disk, std::uint64_t position,
                                        std::span<std::byte> scratch) const {
  disk.set_position(position);
  if (auto read = disk.read_exact(scratch); !read)
    return fail(read.error());
  const std::vector<std::byte> expected = block_at(position);
  return std::memcmp(expected.data(), scratch.data(), expected.size()) == 0;
}

AppError CapacityProbe::counterfeit(std::uint64_t kept) const {
  return AppError::invalid_input("The SD card " + target_.device + " is counterfeit: it reports " +
                                 format_size_text(capacity_) + " but keeps only about " +
                                 format_size_text(kept) + ". Use a genuine card.");
}

}  // namespace varnok
