#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/app/app_error.h"
#include "core/flashing/chunk_buffer_pool.h"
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
  // Chunks held at once: the ones the readers work on plus the ones read ahead.
  std::size_t slots = 2;
  // Each reader sees every chunk; a slot is refilled once every reader still present let go of it.
  std::size_t readers = 1;
  // The first chunk is kept aside as the image header and never handed out: the readers' first
  // chunk is the image's second.
  bool hold_back_header = false;
};

// Reads an image once, in full chunks on a worker thread, ahead of one or more readers, so that
// expanding the next chunk overlaps writing or comparing the current one on every card. Each
// chunk is the result of read_full: full-sized except the last, then an empty chunk at the end of
// the image. The image is opened and the worker started by the first reader that begins. A slot
// takes its buffer from the pool when it is first filled and gives it back once reading is over
// and every reader has gone.
class ChunkPrefetcher {
 public:
  class Reader;

  // The chunks are the pool's buffers in size; the pool must outlive the prefetcher.
  ChunkPrefetcher(ImageReaderFactory open_image, ChunkBufferPool& buffers, PrefetchLayout layout);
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

 private:
  struct Slot {
    ChunkBufferPool::Lease buffer;
    std::uint64_t sequence = 0;
    std::size_t count = 0;
    std::optional<AppError> error;
    bool filled = false;
    std::size_t pending_readers = 0;
  };
  struct ReaderState {
    bool present = true;
    bool holding = false;
    // Chunks before this one have been let go of.
    std::uint64_t released = 0;
  };

  void begin(LeadingSkip skip);
  Result<std::span<const std::byte>> next(std::size_t index);
  void release(std::size_t index);
  void leave(std::size_t index);
  void release_locked(std::size_t index);
  bool nobody_reads() const;
  void give_back_buffers_if_unused();
  void finish_worker();

  void run_worker(LeadingSkip skip);
  void read_image(LeadingSkip skip);
  Status lease_buffer(Slot& slot);
  Result<std::size_t> keep_header(ImageReader& image);
  bool fill(std::uint64_t sequence, ImageReader& image);
  void publish(Slot& slot, std::uint64_t sequence, Result<std::size_t> count);

  ImageReaderFactory open_image_;
  ChunkBufferPool& buffers_;
  const PrefetchLayout layout_;
  // Never resized once made: the worker keeps references to its slots.
  std::vector<Slot> slots_;
  std::vector<ReaderState> readers_;
  // Not one of the pool's: it is held until the flash ends, and is made while the pool prepares
  // the first slot's buffer.
  AlignedBuffer header_storage_;
  std::span<std::byte> header_;
  std::size_t header_length_ = 0;
  bool started_ = false;
  // The last chunk (the end or an error) is published, or the worker stopped early: no slot
  // buffer is touched by the worker again.
  bool reading_over_ = false;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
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
