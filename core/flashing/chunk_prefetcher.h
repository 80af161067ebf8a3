#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/thread_annotations.h"
#include "core/flashing/chunk_buffer_pool.h"
#include "core/flashing/engine_threads.h"
#include "core/flashing/image_stream.h"
#include "core/storage/aligned_buffer.h"

namespace varnok {

// Bytes at the start of the image that the prefetcher's worker reads past, in pieces of
// `piece_bytes`, before its first chunk: the callers meanwhile get on with their own first
// transfer.
struct LeadingSkip {
  std::uint64_t bytes = 0;
  std::size_t piece_bytes = 64 * 1024;
};

struct PrefetchLayout {
  // Chunks held at once: the ones the readers work on plus the ones read ahead. It is also how
  // far a reader may fall behind the others before it reads the image on its own.
  std::size_t slots = 2;
  // Each reader sees every chunk; a slot is refilled once every reader still sharing the reading
  // let go of it.
  std::size_t readers = 1;
  // The first chunk is kept aside as the image header and never handed out: the readers' first
  // chunk is the image's second.
  bool hold_back_header = false;
};

// Reads an image once, in full chunks on a worker thread, ahead of one or more readers, so that
// expanding the next chunk overlaps writing or comparing the current one on every card. Each
// chunk is the result of read_full: full-sized except the last, then an empty chunk at the end of
// the image. The image is opened and the worker started by the first reader that begins.
//
// No reader holds the others back for long: when a reader has waited `kLaggardGrace` for a chunk
// whose slot a slower reader still holds, the slower one leaves the shared reading, keeps the
// buffer it was working on, and from its next chunk on reads the image through a prefetcher of
// its own, which reads ahead of it on a worker as this one does. A card that answers slowly thus
// costs its own time only, and one that stopped answering none.
class ChunkPrefetcher {
 public:
  class Reader;

  static constexpr std::chrono::milliseconds kLaggardGrace{250};

  // The chunks are the pool's buffers in size; the pool must outlive the prefetcher. `stop` is
  // asked while a reader waits, at least every few tens of milliseconds.
  ChunkPrefetcher(ImageReaderFactory open_image, ChunkBufferPool& buffers, PrefetchLayout layout,
                  StopRequest stop = {});
  // Stops the worker after its current read and joins it. Every Reader must be gone.
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // The handle of reader `index` (below layout.readers); one per reader. A reader that is dropped
  // leaves, so the others no longer wait for it.
  std::unique_ptr<Reader> reader(std::size_t index);

  // The first chunk of the image as it was read, in a buffer aligned like every chunk, once a
  // reader has been given a chunk (or the end, or an error); empty before, or when the layout
  // does not hold it back.
  std::span<const std::byte> header() const { return header_.first(header_length_); }

  // Readers that left the shared reading to read on their own.
  std::size_t readers_alone() const;

 private:
  using SharedLease = std::shared_ptr<ChunkBufferPool::Lease>;
  using Clock = std::chrono::steady_clock;

  struct Slot {
    SharedLease buffer;
    std::uint64_t sequence = 0;
    std::size_t count = 0;
    bool filled = false;
    std::size_t pending_readers = 0;
  };
  // The image read for one reader on its own; only that reader's thread touches it.
  struct OwnReading {
    std::unique_ptr<ChunkPrefetcher> prefetcher;
    std::unique_ptr<Reader> reader;
    std::optional<AppError> error;
  };
  struct ReaderState {
    bool present = true;
    // Left the shared reading; reads its chunks through `own`.
    bool alone = false;
    // The chunk last handed out, kept until it is let go of.
    SharedLease held;
    // Chunks before this one have been let go of.
    std::uint64_t released = 0;
    std::optional<Clock::time_point> waiting_since;
    OwnReading own;
  };

  void begin(LeadingSkip skip);
  Result<std::span<const std::byte>> next(std::size_t index);
  // Touches only the reader's own reading, which its thread alone uses, outside the lock.
  Result<std::span<const std::byte>> next_alone(std::size_t index) NO_THREAD_SAFETY_ANALYSIS;
  void release(std::size_t index);
  void leave(std::size_t index);
  void release_locked(std::size_t index) REQUIRES(mutex_);
  bool at_end(std::uint64_t sequence) const REQUIRES(mutex_) {
    return end_sequence_ && sequence >= *end_sequence_;
  }
  void leave_shared_reading(ReaderState& state) REQUIRES(mutex_);
  bool nobody_shares() const REQUIRES(mutex_);
  std::size_t sharing_readers() const REQUIRES(mutex_);
  bool someone_waited_long_for(std::uint64_t sequence) const REQUIRES(mutex_);
  void leave_laggards_behind(const Slot& slot) REQUIRES(mutex_);
  bool stop_requested() const { return stop_ && stop_(); }
  void give_back_buffers_if_unused() REQUIRES(mutex_);
  void finish_worker();

  void run_worker(LeadingSkip skip);
  void read_image(LeadingSkip skip);
  Status lease_buffer(Slot& slot);
  Result<std::size_t> keep_header(ImageReader& image);
  bool wait_for_free_slot(Slot& slot, std::uint64_t sequence);
  bool fill(std::uint64_t sequence, ImageReader& image);
  void publish(Slot& slot, std::uint64_t sequence, std::size_t count);
  void publish_end(std::uint64_t sequence, std::optional<AppError> error);

  ImageReaderFactory open_image_;
  ChunkBufferPool& buffers_;
  const PrefetchLayout layout_;
  const StopRequest stop_;
  // Never resized once made: the worker keeps references to its slots.
  std::vector<Slot> slots_;
  std::vector<ReaderState> readers_ GUARDED_BY(mutex_);
  // Not one of the pool's: it is held until the flash ends, and is made while the pool prepares
  // the first slot's buffer.
  AlignedBuffer header_storage_;
  std::span<std::byte> header_;
  std::size_t header_length_ = 0;
  LeadingSkip skip_;
  bool started_ = false;
  // The chunk the worker is reading; only the worker touches it.
  std::uint64_t filling_ = 0;
  // The end of the image, or the error that ended reading, and the sequence it comes at. It sits
  // outside the slots, so a reader that has seen every chunk never waits for a slot to learn it.
  std::optional<std::uint64_t> end_sequence_ GUARDED_BY(mutex_);
  std::optional<AppError> end_error_ GUARDED_BY(mutex_);
  // The end is published, or the worker stopped early: no slot buffer is touched by the worker
  // again.
  bool reading_over_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::thread worker_;
};

// One reader's view of the chunks. Not thread-safe on its own: one card thread uses it.
class ChunkPrefetcher::Reader {
 public:
  Reader(ChunkPrefetcher& owner, std::size_t index) : owner_(owner), index_(index) {}
  ~Reader() { owner_.leave(index_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the worker if no reader has yet; the skip of the first reader to begin applies.
  void begin(LeadingSkip skip = {}) { owner_.begin(skip); }
  // The next chunk, or the error that ended reading. The bytes stay valid until release or the
  // next call; the end and a failure stay, so asking again gives the same answer.
  Result<std::span<const std::byte>> next() { return owner_.next(index_); }
  // Lets go of the chunk last returned, so the worker may reuse its slot before the next call.
  void release() { owner_.release(index_); }

 private:
  ChunkPrefetcher& owner_;
  std::size_t index_;
};

}  // namespace varnok
