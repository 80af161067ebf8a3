#include "core/flashing/chunk_prefetcher.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace varnok {
namespace {

AppError thread_failure(const std::exception& error) {
  return exception_failure(error, "image buffers", "reading the image failed");
}

}  // namespace

ChunkPrefetcher::ChunkPrefetcher(ImageReaderFactory open_image, ChunkBufferPool& buffers,
                                 PrefetchLayout layout, StopRequest stop)
    : open_image_(std::move(open_image)),
      buffers_(buffers),
      layout_(layout),
      stop_(std::move(stop)),
      slots_(std::max<std::size_t>(layout.slots, 1)),
      readers_(layout.readers) {}

ChunkPrefetcher::~ChunkPrefetcher() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable())
    worker_.join();
}

std::unique_ptr<ChunkPrefetcher::Reader> ChunkPrefetcher::reader(std::size_t index) {
  return std::make_unique<Reader>(*this, index);
}

std::size_t ChunkPrefetcher::readers_alone() const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(readers_.begin(), readers_.end(),
                                                [](const ReaderState& r) { return r.alone; }));
}

void ChunkPrefetcher::begin(LeadingSkip skip) {
  MutexLock lock(mutex_);
  if (started_)
    return;
  started_ = true;
  skip_ = skip;
  try {
    worker_ = std::thread([this, skip] { run_worker(skip); });
  } catch (const std::exception& error) {
    // No thread was started (no thread for the system, or no memory for its state): every
    // reader learns so at once instead of waiting for chunks that never come.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    end_sequence_ = 0;
    end_error_ = system != nullptr
                     ? thread_start_failure(*system, "Cannot start the image reading thread")
                     : thread_failure(error);
    reading_over_ = true;
    changed_.notify_all();
  }
}

Result<std::span<const std::byte>> ChunkPrefetcher::next(std::size_t index) {
  begin({});
  MutexLock lock(mutex_);
  release_locked(index);
  ReaderState& state = readers_[index];
  const std::uint64_t sequence = state.released;
  const Slot& slot = slots_[sequence % slots_.size()];
  while (!state.alone && !at_end(sequence) && !(slot.filled && slot.sequence == sequence)) {
    if (stop_requested()) {
      state.waiting_since.reset();
      return fail(AppError::flash_canceled());
    }
    if (!state.waiting_since)
      state.waiting_since = Clock::now();
    changed_.wait_for(lock, kStopPollInterval);
  }
  state.waiting_since.reset();
  if (state.alone) {
    lock.unlock();
    return next_alone(index);
  }
  if (at_end(sequence)) {
    if (end_error_)
      return fail(*end_error_);
    return std::span<const std::byte>();
  }
  state.held = slot.buffer;
  return std::span<const std::byte>(slot.buffer->bytes().first(slot.count));
}

// The reader's own pass over the image, from where it left the shared one: a prefetcher of its
// own skips to there and reads ahead of it. Nothing here is shared: only the reader's thread
// touches its own reading.
Result<std::span<const std::byte>> ChunkPrefetcher::next_alone(std::size_t index) {
  ReaderState& state = readers_[index];
  OwnReading& own = state.own;
  if (own.error)
    return fail(*own.error);
  if (!own.reader) {
    try {
      own.prefetcher = std::make_unique<ChunkPrefetcher>(open_image_, buffers_,
                                                         PrefetchLayout{2, 1, false}, stop_);
      own.reader = own.prefetcher->reader(0);
    } catch (const std::exception& error) {
      return fail(*(own.error = thread_failure(error)));
    }
    const std::uint64_t header = layout_.hold_back_header ? header_length_ : 0;
    own.reader->begin({skip_.bytes + header + state.released * buffers_.chunk_bytes(),
                       static_cast<std::size_t>(buffers_.chunk_bytes())});
  }
  return own.reader->next();
}

void ChunkPrefetcher::release(std::size_t index) {
  MutexLock lock(mutex_);
  ReaderState& state = readers_[index];
  // The reader's own prefetcher may read ahead into the chunk it lets go of.
  if (state.alone && state.own.reader)
    state.own.reader->release();
  release_locked(index);
}

void ChunkPrefetcher::release_locked(std::size_t index) {
  ReaderState& state = readers_[index];
  if (!state.held)
    return;
  // A reader that left the shared reading no longer counts in any slot.
  if (!state.alone)
    --slots_[state.released % slots_.size()].pending_readers;
  ++state.released;
  state.held.reset();
  changed_.notify_all();
}

// Chunks already read ahead still count this reader; they are let go of on its behalf. A chunk
// it holds stays valid for it through its own reference to the buffer.
void ChunkPrefetcher::leave_shared_reading(ReaderState& state) {
  if (state.alone)
    return;
  for (Slot& slot : slots_) {
    if (slot.filled && slot.sequence >= state.released && slot.pending_readers > 0)
      --slot.pending_readers;
  }
  state.alone = true;
  changed_.notify_all();
}

void ChunkPrefetcher::leave(std::size_t index) {
  // Ended outside the lock: its worker may still be finishing a read.
  OwnReading own;
  {
    MutexLock lock(mutex_);
    ReaderState& state = readers_[index];
    if (!state.present)
      return;
    leave_shared_reading(state);
    state.present = false;
    state.held.reset();
    own = std::move(state.own);
    give_back_buffers_if_unused();
  }
  changed_.notify_all();
}

std::size_t ChunkPrefetcher::sharing_readers() const {
  return static_cast<std::size_t>(
      std::count_if(readers_.begin(), readers_.end(),
                    [](const ReaderState& reader) { return reader.present && !reader.alone; }));
}

bool ChunkPrefetcher::nobody_shares() const {
  return sharing_readers() == 0;
}

bool ChunkPrefetcher::someone_waited_long_for(std::uint64_t sequence) const {
  const Clock::time_point now = Clock::now();
  return std::any_of(readers_.begin(), readers_.end(), [&](const ReaderState& reader) {
    return reader.present && !reader.alone && reader.released == sequence && reader.waiting_since &&
           now - *reader.waiting_since >= kLaggardGrace;
  });
}

// The readers that still hold the slot, or have not yet taken its chunk, go on alone; the
// slot gets a fresh buffer if any of them still works in the old one.
void ChunkPrefetcher::leave_laggards_behind(const Slot& slot) {
  for (ReaderState& reader : readers_) {
    if (reader.present && !reader.alone && reader.released <= slot.sequence)
      leave_shared_reading(reader);
  }
}

// Once the image has been read and every reader has gone, the buffers go back to the pool while
// the rest of the flash goes on; the header stays.
void ChunkPrefetcher::give_back_buffers_if_unused() {
  const bool nobody_present = std::none_of(
      readers_.begin(), readers_.end(), [](const ReaderState& reader) { return reader.present; });
  if (!reading_over_ || !nobody_present)
    return;
  for (Slot& slot : slots_)
    slot.buffer.reset();
}

void ChunkPrefetcher::finish_worker() {
  MutexLock lock(mutex_);
  reading_over_ = true;
  give_back_buffers_if_unused();
}

void ChunkPrefetcher::run_worker(LeadingSkip skip) {
  try {
    read_image(skip);
  } catch (const std::exception& error) {
    // Every chunk published before it is still handed out first.
    publish_end(filling_, thread_failure(error));
  }
  finish_worker();
}

Status ChunkPrefetcher::lease_buffer(Slot& slot) {
  if (slot.buffer)
    return {};
  auto lease = buffers_.take();
  if (!lease)
    return fail(lease.error());
  slot.buffer = std::make_shared<ChunkBufferPool::Lease>(std::move(*lease));
  return {};
}

void ChunkPrefetcher::read_image(LeadingSkip skip) {
  auto image = open_image_();
  if (!image)
    return publish_end(0, image.error());
  if (layout_.hold_back_header) {
    const auto kept = keep_header(**image);
    if (!kept)
      return publish_end(0, kept.error());
    if (*kept == 0)
      return publish_end(0, std::nullopt);
  }
  if (skip.bytes > 0) {
    // The first slot is not handed out before its chunk is published, so it serves as scratch.
    if (auto leased = lease_buffer(slots_[0]); !leased)
      return publish_end(0, leased.error());
    const std::span<std::byte> scratch = slots_[0].buffer->bytes();
    const Status skipped =
        skip_image_bytes(**image, skip.bytes,
                         scratch.first(std::min<std::size_t>(skip.piece_bytes, scratch.size())));
    if (!skipped)
      return publish_end(0, skipped.error());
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

// Waits until every reader sharing the reading let go of the slot's previous chunk, leaving
// behind those that hold up a reader already waiting for the new one. False when reading should
// stop: the prefetcher is going, nobody shares the reading any more, or the stop request came.
bool ChunkPrefetcher::wait_for_free_slot(Slot& slot, std::uint64_t sequence) {
  MutexLock lock(mutex_);
  for (;;) {
    if (stopping_ || nobody_shares() || stop_requested())
      return false;
    if (slot.pending_readers == 0)
      break;
    if (someone_waited_long_for(sequence)) {
      leave_laggards_behind(slot);
      continue;
    }
    changed_.wait_for(lock, kStopPollInterval);
  }
  // A reader left behind may still be working in the old buffer; it keeps it.
  if (slot.buffer && slot.buffer.use_count() > 1)
    slot.buffer.reset();
  slot.filled = false;
  return true;
}

// Reads one chunk into its slot; false when reading is over (the end, an error, or nobody left
// to read).
bool ChunkPrefetcher::fill(std::uint64_t sequence, ImageReader& image) {
  filling_ = sequence;
  Slot& slot = slots_[sequence % slots_.size()];
  if (!wait_for_free_slot(slot, sequence))
    return false;
  // The slot is free, so only this thread touches it until it is published.
  if (auto leased = lease_buffer(slot); !leased) {
    publish_end(sequence, leased.error());
    return false;
  }
  const Result<std::size_t> count = read_full(image, slot.buffer->bytes());
  if (!count || *count == 0) {
    publish_end(sequence, count ? std::nullopt : std::optional(count.error()));
    return false;
  }
  publish(slot, sequence, *count);
  return true;
}

void ChunkPrefetcher::publish(Slot& slot, std::uint64_t sequence, std::size_t count) {
  {
    MutexLock lock(mutex_);
    slot.sequence = sequence;
    slot.count = count;
    slot.filled = true;
    slot.pending_readers = sharing_readers();
  }
  changed_.notify_all();
}

void ChunkPrefetcher::publish_end(std::uint64_t sequence, std::optional<AppError> error) {
  {
    MutexLock lock(mutex_);
    end_sequence_ = sequence;
    end_error_ = std::move(error);
    reading_over_ = true;
  }
  changed_.notify_all();
}

}  // namespace varnok
