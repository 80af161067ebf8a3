#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/thread_annotations.h"
#include "core/flashing/engine_threads.h"
#include "core/storage/aligned_buffer.h"

namespace varnok {

// The chunk-sized transfer buffers of one flash. A buffer given back is kept for the next taker
// instead of going back to the system: the verify pass then runs in the memory the write pass
// already touched, rather than paying a page fault per 4 KiB of fresh memory (on a virtual
// machine that costs about as long as the card's own transfer of the same bytes).
class ChunkBufferPool {
 public:
  // One buffer, given back to its pool when it goes out of scope.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    std::span<std::byte> bytes() const { return bytes_; }
    explicit operator bool() const { return buffer_ != nullptr; }

   private:
    friend class ChunkBufferPool;
    Lease(ChunkBufferPool& pool, std::unique_ptr<AlignedBuffer> buffer, std::span<std::byte> bytes)
        : pool_(&pool), buffer_(std::move(buffer)), bytes_(bytes) {}
    void give_back();

    ChunkBufferPool* pool_ = nullptr;
    std::unique_ptr<AlignedBuffer> buffer_;
    std::span<std::byte> bytes_;
  };

  // Every buffer holds `chunk_bytes` starting at a multiple of `alignment` (a power of two).
  ChunkBufferPool(std::uint64_t chunk_bytes, std::uint64_t alignment)
      : chunk_bytes_(chunk_bytes), alignment_(alignment) {}
  // Every lease must be gone; waits for buffers still being prepared.
  ~ChunkBufferPool();
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  // A buffer given back earlier or prepared, or a new one; its bytes are whatever its last user
  // left. While buffers are being prepared it waits for one rather than making another. Running
  // out of memory is an Io error. When `stop` says so during that wait, the take fails as
  // canceled. Safe to call from any thread.
  Result<Lease> take(const StopRequest& stop = {});

  // Makes `count` buffers and touches every page of them on a thread of its own, so that a
  // thread that needs memory of its own at the same time gets it in half the time. Without
  // memory or a thread, takers make their buffers themselves.
  void prepare_in_background(std::size_t count);

  std::uint64_t chunk_bytes() const { return chunk_bytes_; }
  std::uint64_t alignment() const { return alignment_; }
  // Buffers this pool has allocated so far, idle or lent.
  std::size_t allocated() const;

 private:
  void put_back(std::unique_ptr<AlignedBuffer> buffer);
  void prepare(std::size_t count);

  const std::uint64_t chunk_bytes_;
  const std::uint64_t alignment_;
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<AlignedBuffer>> idle_ GUARDED_BY(mutex_);
  std::size_t allocated_ GUARDED_BY(mutex_) = 0;
  std::size_t preparing_ GUARDED_BY(mutex_) = 0;
  ConditionVariable prepared_;
  std::thread preparer_;
};

}  // namespace varnok
