#include "core/flashing/chunk_prefetcher.h"

#include <algorithm>
#include <system_error>

namespace varnok {

ChunkPrefetcher::ChunkPrefetcher(ImageReaderFactory open_image, ChunkBufferPool& buffers,
                                 PrefetchLayout layout)
    : open_image_(std::move(open_image)),
      buffers_(buffers),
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
    reading_over_ = true;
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
  return std::span<const std::byte>(slot.buffer.bytes().first(slot.count));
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
    give_back_buffers_if_unused();
  }
  changed_.notify_all();
}

bool ChunkPrefetcher::nobody_reads() const {
  return std::none_of(readers_.begin(), readers_.end(),
                      [](const ReaderState& reader) { return reader.present; });
}

// Once the image has been read and every reader has gone, the buffers go back to the pool while
// the rest of the flash goes on; the header stays.
void ChunkPrefetcher::give_back_buffers_if_unused() {
  if (!reading_over_ || !nobody_reads())
    return;
  for (Slot& slot : slots_)
    slot.buffer = {};
}

void ChunkPrefetcher::finish_worker() {
  std::lock_guard lock(mutex_);
  reading_over_ = true;
  give_back_buffers_if_unused();
}

void ChunkPrefetcher::run_worker(LeadingSkip skip) {
  read_image(skip);
  finish_worker();
}

Status ChunkPrefetcher::lease_buffer(Slot& slot) {
  if (slot.buffer)
    return {};
  auto lease = buffers_.take();
  if (!lease)
    return fail(lease.error());
  slot.buffer = std::move(*lease);
  return {};
}

void ChunkPrefetcher::read_image(LeadingSkip skip) {
  auto image = open_image_();
  if (!image)
    return publish(slots_[0], 0, fail(image.error()));
  if (layout_.hold_back_header) {
    const auto kept = keep_header(**image);
    if (!kept || *kept == 0)
      return publish(slots_[0], 0, kept);
  }
  if (skip.bytes > 0) {
    // The first slot is not handed out before its chunk is published, so it serves as scratch.
    if (auto leased = lease_buffer(slots_[0]); !leased)
      return publish(slots_[0], 0, fail(leased.error()));
    const std::span<std::byte> scratch = slots_[0].buffer.bytes();
    const Status skipped =
        skip_image_bytes(**image, skip.bytes,
                         scratch.first(std::min<std::size_t>(skip.piece_bytes, scratch.size())));
    if (!skipped)
      return publish(slots_[0], 0, fail(skipped.error()));
  }
  for (std::uint64_t sequence = 0; fill(sequence, **image); ++sequence) {
  }
}

// The image's first chunk, read straight into a buffer of its own; its length, 0 for an empty
// image.
Result<std::size_t> ChunkPrefetcher::keep_header(ImageReader& image) {
  auto window = header_storage_.window(buffers_.chunk_bytes(), buffers_.alignment());
  if (!window)
    return fail(AppError::io(window.error()));
  const auto count = read_full(image, *window);
  if (!count)
    return count;
  // Readers see the header only after a chunk published later, under the lock.
  header_ = *window;
  header_length_ = *count;
  return count;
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
  const Status leased = lease_buffer(slot);
  Result<std::size_t> count =
      leased ? read_full(image, slot.buffer.bytes()) : Result<std::size_t>(fail(leased.error()));
  const bool last = !count || *count == 0;
  publish(slot, sequence, std::move(count));
  return !last;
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
    if (!count || *count == 0)
      reading_over_ = true;
  }
  changed_.notify_all();
}

}  // namespace varnok
