#include "core/flashing/chunk_prefetcher.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace varnok {

ChunkPrefetcher::ChunkPrefetcher(ImageReaderFactory open_image, PrefetchLayout layout)
    : open_image_(std::move(open_image)),
      layout_(layout),
      slots_(std::max<std::size_t>(layout.slots, 1)),
      readers_(layout.readers) {}

ChunkPrefetcher::~ChunkPrefetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable())
    worker_.join();
}

std::unique_ptr<ChunkPrefetcher::Reader> ChunkPrefetcher::reader(std::size_t index) {
  return std::make_unique<Reader>(*this, index);
}

void ChunkPrefetcher::begin(LeadingSkip skip) {
  std::lock_guard lock(mutex_);
  if (started_)
    return;
  started_ = true;
  try {
    worker_ = std::thread([this, skip] { run_worker(skip); });
  } catch (const std::system_error& error) {
    Slot& first = slots_[0];
    first.error = AppError::io(IoError::from_os(error.code().value(), IoKind::Other,
                                                "Cannot start the image reading thread"));
    first.filled = true;
    changed_.notify_all();
  }
}

Result<std::span<const std::byte>> ChunkPrefetcher::next(std::size_t index) {
  begin({});
  std::unique_lock lock(mutex_);
  release_locked(index);
  ReaderState& state = readers_[index];
  const std::uint64_t sequence = state.released;
  Slot& slot = slots_[sequence % slots_.size()];
  changed_.wait(lock, [&] { return slot.filled && slot.sequence == sequence; });
  if (slot.error)
    return fail(*slot.error);
  if (slot.count == 0)
    return std::span<const std::byte>();
  state.holding = true;
  return std::span<const std::byte>(slot.buffer.first(slot.count));
}

void ChunkPrefetcher::release(std::size_t index) {
  std::lock_guard lock(mutex_);
  release_locked(index);
}

void ChunkPrefetcher::release_locked(std::size_t index) {
  ReaderState& state = readers_[index];
  if (!state.holding)
    return;
  Slot& slot = slots_[state.released % slots_.size()];
  --slot.pending_readers;
  ++state.released;
  state.holding = false;
  changed_.notify_all();
}

void ChunkPrefetcher::leave(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    ReaderState& state = readers_[index];
    if (!state.present)
      return;
    // Chunks already read ahead still count this reader; they are let go of on its behalf.
    for (Slot& slot : slots_) {
      if (slot.filled && slot.sequence >= state.released && slot.pending_readers > 0)
        --slot.pending_readers;
    }
    state.present = false;
    state.holding = false;
    if (worker_done_ && nobody_reads())
      slots_ = std::vector<Slot>(slots_.size());
  }
  changed_.notify_all();
}

bool ChunkPrefetcher::nobody_reads() const {
  return std::none_of(readers_.begin(), readers_.end(),
                      [](const ReaderState& reader) { return reader.present; });
}

// Once the image has been read and every reader has gone, its buffers are given back while the
// rest of the flash goes on.
void ChunkPrefetcher::finish_worker() {
  std::lock_guard lock(mutex_);
  worker_done_ = true;
  if (nobody_reads())
    slots_ = std::vector<Slot>(slots_.size());
}

Status ChunkPrefetcher::prepare_slots() {
  for (Slot& slot : slots_) {
    auto buffer = slot.storage.window(layout_.chunk_size, layout_.alignment);
    if (!buffer)
      return fail(AppError::io(buffer.error()));
    slot.buffer = *buffer;
  }
  return {};
}

void ChunkPrefetcher::run_worker(LeadingSkip skip) {
  read_image(skip);
  finish_worker();
}

void ChunkPrefetcher::read_image(LeadingSkip skip) {
  auto image = open_image_();
  if (!image)
    return publish(slots_[0], 0, fail(image.error()));
  if (auto prepared = prepare_slots(); !prepared)
    return publish(slots_[0], 0, fail(prepared.error()));
  if (skip.bytes > 0) {
    // The first slot is not handed out before its chunk is published, so it serves as scratch.
    const std::size_t piece = std::min<std::size_t>(skip.piece_bytes, slots_[0].buffer.size());
    const Status skipped = skip_image_bytes(**image, skip.bytes, slots_[0].buffer.first(piece));
    if (!skipped)
      return publish(slots_[0], 0, fail(skipped.error()));
  }
  for (std::uint64_t sequence = 0; fill(sequence, **image); ++sequence) {
  }
}

// Reads one chunk into its slot once every reader let go of the slot's previous chunk; false when
// reading is over (the end, an error, or nobody left to read).
bool ChunkPrefetcher::fill(std::uint64_t sequence, ImageReader& image) {
  Slot& slot = slots_[sequence % slots_.size()];
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || nobody_reads() || slot.pending_readers == 0; });
    if (stopping_ || nobody_reads())
      return false;
    slot.filled = false;
  }
  // The slot is free, so only this thread touches it until it is published.
  auto count = read_full(image, slot.buffer);
  if (count && *count > 0 && sequence == 0 && layout_.hold_back_header) {
    if (auto kept = keep_header(slot, *count); !kept)
      count = fail(kept.error());
  }
  const bool last = !count || *count == 0;
  publish(slot, sequence, std::move(count));
  return !last;
}

Status ChunkPrefetcher::keep_header(Slot& slot, std::size_t count) {
  try {
    header_.assign(slot.buffer.begin(), slot.buffer.begin() + static_cast<std::ptrdiff_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory for image buffers")));
  }
  // Zeros stand in for the header on every card until everything after it has been verified.
  std::fill_n(slot.buffer.begin(), count, std::byte{0});
  return {};
}

void ChunkPrefetcher::publish(Slot& slot, std::uint64_t sequence, Result<std::size_t> count) {
  {
    std::lock_guard lock(mutex_);
    slot.sequence = sequence;
    slot.count = count ? *count : 0;
    slot.error = count ? std::nullopt : std::optional(count.error());
    slot.filled = true;
    slot.pending_readers = static_cast<std::size_t>(
        std::count_if(readers_.begin(), readers_.end(),
                      [](const ReaderState& reader) { return reader.present; }));
  }
  changed_.notify_all();
}

}  // namespace varnok
