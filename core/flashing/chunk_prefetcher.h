#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/app/app_error.h"
#include "core/image/image_reader.h"
#include "core/storage/aligned_buffer.h"

namespace varnok {

// Bytes at the start of the image that the prefetcher's worker reads past, in pieces of
// `piece_bytes`, before its first chunk: the caller meanwhile gets on with its own first transfer.
struct LeadingSkip {
  std::uint64_t bytes = 0;
  std::size_t piece_bytes = 64 * 1024;
};

// Reads an image in full chunks on a worker thread, one chunk ahead of the caller, so that
// decompressing the next chunk overlaps writing or comparing the current one. Each chunk is the
// result of read_full: full-sized except the last, then an empty chunk at the end of the image.
class ChunkPrefetcher {
 public:
  static Result<std::unique_ptr<ChunkPrefetcher>> start(std::unique_ptr<ImageReader> reader,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t alignment,
                                                        LeadingSkip skip = {});
  // Stops the worker after its current read and joins it.
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // The next chunk, or the error that ended reading. The bytes may be changed by the caller and
  // stay valid until the next call.
  Result<std::span<std::byte>> next();

 private:
  enum class SlotState { Free, Filled, InUse };
  struct Slot {
    AlignedBuffer storage;
    std::span<std::byte> buffer;
    std::size_t count = 0;
    std::optional<AppError> error;
    SlotState state = SlotState::Free;
  };

  ChunkPrefetcher(std::unique_ptr<ImageReader> reader, LeadingSkip skip)
      : reader_(std::move(reader)), skip_(skip) {}
  void fill_slots();
  bool skip_leading_bytes();
  void publish(Slot& slot, Result<std::size_t> count);

  std::unique_ptr<ImageReader> reader_;
  LeadingSkip skip_;
  Slot slots_[2];
  std::size_t next_slot_ = 0;
  std::optional<std::size_t> held_slot_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

}  // namespace varnok
