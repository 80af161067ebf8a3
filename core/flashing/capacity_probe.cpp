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
constexpr const char* kPartlyCheckedMessage =
    "The SD card's capacity was only partly checked: it is too large to check in full";
// Each sector of the probe's bytes carries its own offset, so an alias is seen at any alignment.
constexpr std::size_t kTagSectorBytes = 512;
constexpr std::size_t kFillerPieceBytes = 4 * 1024 * 1024;
// A block far above a card's real size may have wrapped over it several times.
constexpr std::uint64_t kMostWrapsConfirmed = 8;
static_assert(kProbeHeaderBytes == FLASH_CHUNK_BYTES);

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
      : probe_(probe),
        disk_(disk),
        services_(services),
        plan_(plan_probe(probe.capacity_, probe.block_length_, probe.target_.image_size)) {
    for (const std::uint64_t position : plan_.positions)
      outcomes_.push_back({position, BlockState::Held, std::nullopt});
  }

  const ProbePlan& plan() const { return plan_; }

  Status run() {
    if (Status written = write_blocks(); !written)
      return written;
    if (Status filled = write_filler(); !filled)
      return filled;
    // A flush that fails after every block was written is reported as itself unless the blocks
    // show what went wrong.
    const Status flushed = with_one_retry([&] { return disk_.flush(); });
    if (Status read = read_back(); !read)
      return read;
    if (std::optional<AppError> wrong = probe_.verdict_error(disk_, outcomes_, first_error_))
      return fail(std::move(*wrong));
    if (!plan_.covers_card) {
      const std::uint64_t total = 2 * outcomes_.size();
      services_.progress("prepare", kPartlyCheckedMessage, total, total);
    }
    return flushed;
  }

  // Clears what the probe left where the header goes: all of it after a refusal, its own blocks
  // otherwise (only a card smaller than the header area has any there), as the engine puts zeros
  // there before anything else.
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

  // Large sequential writes: they cost a card little time next to its blocks. A failure here
  // ends the filler and is the card's error unless the blocks read back show more.
  Status write_filler() {
    std::vector<std::byte> piece(kFillerPieceBytes);
    for (std::uint64_t at = plan_.filler_begin; at < plan_.filler_end; at += piece.size()) {
      const auto length =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), plan_.filler_end - at));
      probe_.fill_run_bytes(at, std::span(piece).first(length));
      const Status written = with_one_retry([&] {
        disk_.set_position(at);
        return disk_.write_all(std::span(piece).first(length));
      });
      if (!written) {
        const std::uint64_t failing = first_failing_block(at, std::span(piece).first(length));
        note_error(failing, block_error(probe_.target_.device, "write", failing, written.error()));
        return stop_point(services_);
      }
      if (Status go_on = stop_point(services_); !go_on)
        return go_on;
    }
    return {};
  }

  // Where in a piece that failed to write the card's failure begins, halving the piece: the
  // error then names the offset, as a failing block's does.
  std::uint64_t first_failing_block(std::uint64_t at, std::span<const std::byte> piece) {
    std::uint64_t begin = 0;
    std::uint64_t end = piece.size();
    while (end - begin > probe_.block_length_) {
      const std::uint64_t middle =
          begin + (end - begin) / 2 / probe_.block_length_ * probe_.block_length_;
      disk_.set_position(at + begin);
      if (disk_.write_all(piece.subspan(begin, middle - begin)))
        begin = middle;
      else
        end = middle;
    }
    return at + begin;
  }

  Status read_back() {
    std::vector<std::byte> scratch(probe_.block_length_);
    for (ProbeOutcome& outcome : outcomes_) {
      if (outcome.state == BlockState::Held) {
        const Result<ProbeOutcome> read = probe_.outcome_at(disk_, outcome.position, scratch);
        if (read) {
          outcome = *read;
        } else {
          outcome.state = BlockState::Failed;
          note_error(outcome.position, read.error());
        }
      }
      if (Status go_on = step_done(); !go_on)
        return go_on;
    }
    return {};
  }

  CapacityProbe& probe_;
  RawDisk& disk_;
  const ProbeServices& services_;
  ProbePlan plan_;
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
  std::random_device entropy;
  const Key key{(std::uint64_t{entropy()} << 32) | entropy(),
                (std::uint64_t{entropy()} << 32) | entropy()};
  CapacityProbe probe(target, disk->capacity_bytes(), probe_block_length(disk->sector_size()), key);
  Run run(probe, *disk, services);
  probe.filler_begin_ = run.plan().filler_begin;
  probe.filler_end_ = run.plan().filler_end;
  const Status checked = run.run();
  run.clear_header(!checked && checked.error().kind() != ErrorKind::FlashCanceled);
  if (!checked)
    return fail(checked.error());
  for (const std::uint64_t position : run.plan().positions) {
    if (position >= target.image_size)
      probe.past_image_.push_back(position);
  }
  probe.fully_checked_ = run.plan().covers_card;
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

Status CapacityProbe::recheck(RawDisk& disk) const {
  return recheck(disk, [] { return false; });
}

Status CapacityProbe::recheck(RawDisk& disk, const StopRequest& stop) const {
  std::vector<std::byte> scratch(block_length_);
  std::vector<ProbeOutcome> outcomes;
  std::optional<AppError> first_error;
  for (const std::uint64_t position : past_image_) {
    if (stop && stop())
      return fail(AppError::flash_canceled());
    const Result<ProbeOutcome> read = outcome_at(disk, position, scratch);
    if (!read && !first_error)
      first_error = read.error();
    outcomes.push_back(read ? *read : ProbeOutcome{position, BlockState::Failed, std::nullopt});
  }
  if (std::optional<AppError> wrong = verdict_error(disk, outcomes, first_error))
    return fail(std::move(*wrong));
  return {};
}

// Every sector of a run's bytes names its own offset: a sector that a wrapping card stored
// elsewhere tells where it was meant to go, whatever the real size's alignment.
void CapacityProbe::fill_run_bytes(std::uint64_t position, std::span<std::byte> bytes) const {
  for (std::size_t sector = 0; sector < bytes.size(); sector += kTagSectorBytes) {
    std::byte* at = bytes.data() + sector;
    const std::uint64_t offset = position + sector;
    std::memcpy(at, kBlockMagic, sizeof kBlockMagic);
    put_u64(at + 8, offset);
    put_u64(at + 16, key_[0]);
    put_u64(at + 24, key_[1]);
    // The rest differs with the offset and the run, so no part of a sector passes for another's.
    std::uint64_t state = key_[0] ^ (offset * 0x9e3779b97f4a7c15ull) ^ key_[1];
    const std::size_t end = std::min<std::size_t>(sector + kTagSectorBytes, bytes.size());
    for (std::size_t index = sector + 32; index + 8 <= end; index += 8)
      put_u64(bytes.data() + index, splitmix64(state));
  }
}

std::vector<std::byte> CapacityProbe::block_at(std::uint64_t position) const {
  std::vector<std::byte> block(block_length_);
  fill_run_bytes(position, block);
  return block;
}

std::optional<std::uint64_t> CapacityProbe::run_sector_offset(
    std::span<const std::byte> sector) const {
  if (sector.size() < kTagSectorBytes || std::memcmp(sector.data(), kBlockMagic, 8) != 0)
    return std::nullopt;
  const auto u64_at = [&](std::size_t at) {
    std::uint64_t value = 0;
    for (int index = 7; index >= 0; --index)
      value = (value << 8) | std::to_integer<std::uint64_t>(sector[at + index]);
    return value;
  };
  if (u64_at(16) != key_[0] || u64_at(24) != key_[1])
    return std::nullopt;
  const std::uint64_t offset = u64_at(8);
  std::vector<std::byte> expected(kTagSectorBytes);
  fill_run_bytes(offset, expected);
  if (std::memcmp(expected.data(), sector.data(), kTagSectorBytes) != 0)
    return std::nullopt;
  return offset;
}

Result<ProbeOutcome> CapacityProbe::outcome_at(RawDisk& disk, std::uint64_t position,
                                               std::span<std::byte> scratch) const {
  const Status read = with_one_retry([&] {
    disk.set_position(position);
    return disk.read_exact(scratch);
  });
  if (!read)
    return fail(block_error(target_.device, "read", position, read.error()));
  const std::vector<std::byte> expected = block_at(position);
  if (std::memcmp(expected.data(), scratch.data(), expected.size()) == 0)
    return ProbeOutcome{position, BlockState::Held, std::nullopt};
  std::optional<std::uint64_t> reads_as = run_sector_offset(scratch.first(kTagSectorBytes));
  if (reads_as == position)
    reads_as.reset();
  return ProbeOutcome{position, BlockState::Lost, reads_as};
}

// The real size a block's alias shows is the distance to where it landed, or that divided by the
// times the card wrapped over in between. A size is confirmed when another sector of the filler,
// read that size above where it was written, comes back: only a multiple of the real size does
// that. The smallest confirmed is the real size.
std::optional<std::uint64_t> CapacityProbe::confirmed_wrap(RawDisk& disk, std::uint64_t position,
                                                           std::uint64_t reads_as) const {
  if (reads_as >= position || filler_end_ <= filler_begin_)
    return std::nullopt;
  std::vector<std::byte> sector(kTagSectorBytes);
  const auto comes_back = [&](std::uint64_t filler_sector, std::uint64_t real) {
    const std::uint64_t offset = filler_sector + real;
    const bool elsewhere = filler_sector < reads_as || filler_sector >= reads_as + block_length_;
    if (!elsewhere || filler_sector < filler_begin_ || filler_sector >= filler_end_ ||
        offset + kTagSectorBytes > capacity_ ||
        (offset >= position && offset < position + block_length_)) {
      return false;
    }
    disk.set_position(offset);
    return disk.read_exact(sector) && run_sector_offset(sector) == filler_sector;
  };
  const std::uint64_t distance = position - reads_as;
  for (std::uint64_t times = kMostWrapsConfirmed; times >= 1; --times) {
    if (distance % times != 0 || (distance / times) % kTagSectorBytes != 0)
      continue;
    const std::uint64_t real = distance / times;
    for (const std::uint64_t filler_sector :
         {filler_begin_, reads_as + block_length_, filler_end_ - kTagSectorBytes}) {
      if (comes_back(filler_sector, real))
        return real;
    }
  }
  return std::nullopt;
}

std::optional<AppError> CapacityProbe::verdict_error(RawDisk& disk,
                                                     std::span<const ProbeOutcome> outcomes,
                                                     std::optional<AppError> first_io_error) const {
  const ProbeVerdict verdict = judge_probe(outcomes);
  switch (verdict.kind) {
    case ProbeVerdict::Kind::Sound:
      return std::nullopt;
    case ProbeVerdict::Kind::Counterfeit: {
      const auto aliased = std::find_if(outcomes.begin(), outcomes.end(),
                                        [&](const auto& o) { return o.position == verdict.at; });
      const std::uint64_t reads_as = aliased->reads_as.value_or(0);
      return counterfeit(confirmed_wrap(disk, verdict.at, reads_as),
                         reads_as < verdict.at ? verdict.at - reads_as : verdict.at);
    }
    case ProbeVerdict::Kind::LosesWrites:
      return AppError::invalid_input("The SD card " + target_.device + " loses writes at byte " +
                                     std::to_string(verdict.at) +
                                     ": what was written there reads back otherwise. Use another "
                                     "card.");
    case ProbeVerdict::Kind::StopsStoring:
      return AppError::invalid_input(
          "The SD card stopped storing data at about " + format_size_text(verdict.at) + " of its " +
          format_size_text(capacity_) + ": it is counterfeit or failing. Use another card.");
    case ProbeVerdict::Kind::FailingAt:
      return first_io_error;
  }
  return first_io_error;
}

AppError CapacityProbe::counterfeit(std::optional<std::uint64_t> kept,
                                    std::uint64_t at_most) const {
  const std::string keeps = kept ? "keeps only about " + format_size_text(*kept)
                                 : "keeps at most " + format_size_text(at_most);
  return AppError::invalid_input("The SD card " + target_.device + " is counterfeit: it reports " +
                                 format_size_text(capacity_) + " but " + keeps +
                                 ". Use a genuine card.");
}

}  // namespace varnok
