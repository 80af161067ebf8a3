/*
 * Finds cards that store less than they report by writing self-describing blocks at planned
 * positions, flushing and reading them back. CapacityProbe::run opens the disk and hands it to a
 * Run, which keeps one outcome per block and gets its verdict from kept_capacity. Expected
 * contents are not stored: block_at rebuilds them from the position and the run's key for the
 * write, the read-back and the later recheck. The recheck belongs after the image has been
 * written, through the probe object that a successful run returns.
 */
#include "core/flashing/capacity_probe.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "core/app/flash_progress.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/progress_throttle.h"
#include "core/flashing/size_text.h"
#include "core/flashing/write_and_verify.h"

namespace varnok {
namespace {

constexpr char kBlockMagic[8] = {'V', 'A', 'R', 'N', 'O', 'K', 'C', 'P'};
constexpr std::size_t kZeroPieceBytes = 1024 * 1024;
constexpr const char* kProbeMessage = "Checking the SD card's capacity";

// Advances the caller's state by a fixed step and returns a scrambled copy, so the same starting
// state gives the same sequence; block_at relies on that to rebuild a block.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t value = (state += 0x9e3779b97f4a7c15ull);
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

// Shifting puts the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and six
// zero bytes.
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
    // The loop ends because write_all moves the position on; the last piece is cut to what is
    // left, so 2.5 MiB goes as 1, 1 and 0.5 MiB.
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - disk.position()));
    if (!disk.write_all(std::span(zeros).first(piece)))
      return;
  }
  (void)disk.flush();
}

// A card's I/O error at one block, named with its offset; the system's code and kind stay.
AppError block_error(const std::string& device, const char* action, std::uint64_t position,
                     const AppError& cause) {
  const std::string context = "cannot " + std::string(action) + " the SD card " + device +
                              " at byte " + std::to_string(position);
  if (const IoError* io = cause.io_error())
    return AppError::io(io->in_context(context));
  return cause;
}

Status stop_point(const ProbeServices& services) {
  if (services.stop())
    return fail(AppError::flash_canceled());
  return {};
}

// One more try after a failure: a card may fail a transfer once and answer the next.
template <typename Transfer>
auto with_one_retry(Transfer transfer) {
  // The transfer must set its own disk position, since a failed first try may have moved it.
  auto result = transfer();
  if (!result)
    result = transfer();
  return result;
}

}  // namespace

// One probe of one card: the disk, the blocks' outcomes and the preparation step's progress.
class CapacityProbe::Run {
 public:
  Run(CapacityProbe& probe, RawDisk& disk, const ProbeServices& services)
      : probe_(probe), disk_(disk), services_(services) {
    // The outcomes keep the plan's ascending order, which clear_header and kept_capacity depend
    // on. Held is only a starting value until the block has been read back.
    for (const std::uint64_t position :
         plan_probe_positions(probe.capacity_, probe.block_length_, probe.target_.image_size))
      outcomes_.push_back({position, BlockState::Held});
  }

  // A lost block outranks a transfer error, and the error at the lowest offset outranks a failed
  // flush. Cancellation returns before the verdict, because blocks not yet read still stand as
  // Held.
  Status run() {
    if (Status written = write_blocks(); !written)
      return written;
    // A flush that fails after every block was written is reported as itself unless the blocks
    // show what went wrong.
    const Status flushed = with_one_retry([&] { return disk_.flush(); });
    if (Status read = read_back(); !read)
      return read;
    if (const auto kept = kept_capacity(outcomes_, probe_.block_length_))
      return fail(probe_.counterfeit(*kept));
    if (first_error_)
      return fail(*first_error_);
    return flushed;
  }

  // Clears what the probe left where the header goes: all of it after a refusal, its own blocks
  // otherwise, as the engine puts zeros there before anything else.
  void clear_header(bool refused) {
    if (refused) {
      zero_header_area(disk_, probe_.target_.image_size);
      return;
    }
    const std::vector<std::byte> zeros(probe_.block_length_);
    for (const ProbeOutcome& outcome : outcomes_) {
      if (outcome.position >= header_length(disk_, probe_.target_.image_size))
        break;
      disk_.set_position(outcome.position);
      // One failed write ends the block-by-block clearing and the whole header area is tried
      // instead.
      if (!disk_.write_all(zeros))
        return zero_header_area(disk_, probe_.target_.image_size);
    }
  }

  std::vector<std::uint64_t> positions() const {
    std::vector<std::uint64_t> positions;
    for (const ProbeOutcome& outcome : outcomes_)
      positions.push_back(outcome.position);
    return positions;
  }

 private:
  Status step_done() {
    ++steps_done_;
    // Each block counts once in the write pass and once in the read pass, so 80 blocks make 160
    // steps; a block whose write failed still counts in both.
    const std::uint64_t total = 2 * outcomes_.size();
    if (throttle_.is_due(steps_done_, total))
      services_.progress("prepare", kProbeMessage, steps_done_, total);
    return stop_point(services_);
  }

  // Writing runs downwards and reading upwards, so the first failure in time need not be the
  // lowest: after failures at 8192 and then 4096, the one at 4096 is kept.
  void note_error(std::uint64_t position, AppError error) {
    if (!first_error_ || position < first_error_position_) {
      first_error_ = std::move(error);
      first_error_position_ = position;
    }
  }

  Status write_blocks() {
    // On a card that wraps at 8 MiB, the block for 8 MiB lands where position 0 is stored and
    // block 0 then overwrites it. Reading at 8 MiB returns block 0, so that outcome becomes Lost.
    for (auto outcome = outcomes_.rbegin(); outcome != outcomes_.rend(); ++outcome) {
      const std::vector<std::byte> block = probe_.block_at(outcome->position);
      const Status written = with_one_retry([&] {
        disk_.set_position(outcome->position);
        return disk_.write_all(block);
      });
      // A failed write does not end the pass, as the other blocks may still prove the card
      // counterfeit.
      if (!written) {
        outcome->state = BlockState::Failed;
        note_error(outcome->position,
                   block_error(probe_.target_.device, "write", outcome->position, written.error()));
      }
      if (Status go_on = step_done(); !go_on)
        return go_on;
    }
    return {};
  }

  Status read_back() {
    std::vector<std::byte> scratch(probe_.block_length_);
    for (ProbeOutcome& outcome : outcomes_) {
      // A block whose write failed is not read: its old contents would count as Lost and turn a
      // transfer error into a counterfeit verdict.
      if (outcome.state == BlockState::Held) {
        const Result<bool> same = probe_.holds_block(disk_, outcome.position, scratch);
        if (!same)
          note_error(outcome.position, same.error());
        outcome.state = !same ? BlockState::Failed : *same ? BlockState::Held : BlockState::Lost;
      }
      if (Status go_on = step_done(); !go_on)
        return go_on;
    }
    return {};
  }

  CapacityProbe& probe_;
  RawDisk& disk_;
  const ProbeServices& services_;
  std::vector<ProbeOutcome> outcomes_;
  std::optional<AppError> first_error_;
  std::uint64_t first_error_position_ = 0;
  std::uint64_t steps_done_ = 0;
  ProgressThrottle throttle_;
};

CapacityProbe::CapacityProbe(const ProbeTarget& target, std::uint64_t capacity,
                             std::uint64_t block_length, Key key)
    : target_(target), capacity_(capacity), block_length_(block_length), key_(key) {}

Result<CapacityProbe> CapacityProbe::run(const ProbeTarget& target, const ProbeServices& services) {
  if (auto canceled = stop_point(services); !canceled)
    return fail(canceled.error());
  const auto geometry = probe_raw_disk_geometry(services.devices, target.device_path);
  if (!geometry)
    return fail(geometry.error());
  auto disk = RawDisk::open(services.devices, target.device_path, *geometry);
  if (!disk)
    return fail(disk.error());
  // The key is drawn anew for each run, so blocks left on the card by an earlier probe do not
  // match this one's.
  std::random_device entropy;
  const Key key{(std::uint64_t{entropy()} << 32) | entropy(),
                (std::uint64_t{entropy()} << 32) | entropy()};
  CapacityProbe probe(target, disk->capacity_bytes(), probe_block_length(disk->sector_size()), key);
  Run run(probe, *disk, services);
  const Status checked = run.run();
  // Success and cancellation remove only the probe's own blocks from the header area; any other
  // error zeroes all of it.
  run.clear_header(!checked && checked.error().kind() != ErrorKind::FlashCanceled);
  if (!checked)
    return fail(checked.error());
  // A block that starts below the image's end is left out even if it reaches past it, since
  // writing the image overwrites its beginning.
  for (const std::uint64_t position : run.positions()) {
    if (position >= target.image_size)
      probe.past_image_.push_back(position);
  }
  return probe;
}

ProbeServices direct_probe_services(DeviceOpener& devices, EventSink& events,
                                    const CancelFlag& flash_cancel) {
  // Both lambdas hold references, so the event sink and the cancel flag must outlive the returned
  // services.
  return {
      devices,
      [&events](const char* phase, const char* message, std::uint64_t done, std::uint64_t total) {
        emit_flash_progress(events, phase, message, done, total);
      },
      [&flash_cancel] { return flash_cancel.is_requested(); }};
}

Result<CapacityProbe> probe_cleaned_card(const CleanStatus& cleaned, const ProbeTarget& target,
                                         const ProbeServices& services) {
  if (cleaned)
    return CapacityProbe::run(target, services);
  if (!cleaned.error().card_written)
    return fail(cleaned.error().error);
  // Only the verdict matters here: a passed probe, an I/O error or a cancellation leaves the
  // cleaning's error as the result.
  const auto probe = CapacityProbe::run(target, services);
  // The probe's only InvalidInput is its counterfeit verdict.
  if (!probe && probe.error().kind() == ErrorKind::InvalidInput)
    return fail(probe.error());
  return fail(cleaned.error().error);
}

// Positions ascend, so the first error met is the lowest, and it counts only when no block was
// lost. If the lowest block past a 2 GiB image is lost, kept_capacity gives 0 and the message
// names 2 GiB instead.
Status CapacityProbe::recheck(RawDisk& disk) const {
  std::vector<std::byte> scratch(block_length_);
  std::vector<ProbeOutcome> outcomes;
  std::optional<AppError> first_error;
  for (const std::uint64_t position : past_image_) {
    const Result<bool> same = holds_block(disk, position, scratch);
    if (!same && !first_error)
      first_error = same.error();
    outcomes.push_back({position, !same   ? BlockState::Failed
                                  : *same ? BlockState::Held
                                          : BlockState::Lost});
  }
  // The image below the blocks was verified, so the card keeps at least that much.
  if (const auto kept = kept_capacity(outcomes, block_length_))
    return fail(counterfeit(std::max(*kept, target_.image_size)));
  if (first_error)
    return fail(*first_error);
  return {};
}

// The magic is at byte 0, the position at 8, the key at 16 and 24, and generated words follow from
// 32. The block needs at least 32 bytes, which probe_block_length ensures with its minimum of
// 4096.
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

// `scratch` must be as long as a block, because the comparison covers the whole expected block.
// Only a failed read is retried; a mismatch is returned as false at once.
Result<bool> CapacityProbe::holds_block(RawDisk& disk, std::uint64_t position,
                                        std::span<std::byte> scratch) const {
  const Status read = with_one_retry([&] {
    disk.set_position(position);
    return disk.read_exact(scratch);
  });
  if (!read)
    return fail(block_error(target_.device, "read", position, read.error()));
  const std::vector<std::byte> expected = block_at(position);
  return std::memcmp(expected.data(), scratch.data(), expected.size()) == 0;
}

// With another error kind here, probe_cleaned_card would drop the verdict and return the
// cleaning's error.
AppError CapacityProbe::counterfeit(std::uint64_t kept) const {
  return AppError::invalid_input("The SD card " + target_.device + " is counterfeit: it reports " +
                                 format_size_text(capacity_) + " but keeps only about " +
                                 format_size_text(kept) + ". Use a genuine card.");
}

}  // namespace varnok
