#include "core/flashing/chunk_buffer_pool.h"

#include <chrono>
#include <new>
#include <system_error>

namespace varnok {

ChunkBufferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), buffer_(std::move(other.buffer_)), bytes_(other.bytes_) {
  other.bytes_ = {};
}

ChunkBufferPool::Lease& ChunkBufferPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = other.pool_;
    buffer_ = std::move(other.buffer_);
    bytes_ = other.bytes_;
    other.bytes_ = {};
  }
  return *this;
}

ChunkBufferPool::Lease::~Lease() {
  give_back();
}

void ChunkBufferPool::Lease::give_back() {
  if (buffer_ != nullptr)
    pool_->put_back(std::move(buffer_));
  bytes_ = {};
}

ChunkBufferPool::~ChunkBufferPool() {
  if (preparer_.joinable())
    preparer_.join();
}

void ChunkBufferPool::prepare_in_background(std::size_t count) {
  MutexLock lock(mutex_);
  if (preparing_ > 0 || count == 0)
    return;
  if (preparer_.joinable())
    preparer_.join();
  try {
    preparer_ = std::thread([this, count] { prepare(count); });
    preparing_ = count;
  } catch (const std::exception&) {
    // No thread (system_error) or no memory for its state (bad_alloc): nothing was started, and
    // takers make their own buffers.
  }
}

void ChunkBufferPool::prepare(std::size_t count) {
  for (std::size_t made = 0; made < count; ++made) {
    std::unique_ptr<AlignedBuffer> buffer;
    try {
      buffer = std::make_unique<AlignedBuffer>();
      // A new window's bytes are zeroed, which touches every page.
      if (!buffer->window(chunk_bytes_, alignment_))
        buffer.reset();
    } catch (const std::bad_alloc&) {
      buffer.reset();
    }
    MutexLock lock(mutex_);
    try {
      if (buffer != nullptr)
        idle_.reserve(allocated_ + 1);
    } catch (const std::bad_alloc&) {
      buffer.reset();
    }
    if (buffer == nullptr) {
      preparing_ = 0;
    } else {
      idle_.push_back(std::move(buffer));
      ++allocated_;
      --preparing_;
    }
    prepared_.notify_all();
    if (preparing_ == 0)
      return;
  }
}

Result<ChunkBufferPool::Lease> ChunkBufferPool::take(const StopRequest& stop) {
  std::unique_ptr<AlignedBuffer> buffer;
  {
    MutexLock lock(mutex_);
    while (idle_.empty() && preparing_ > 0) {
      if (stop && stop())
        return fail(AppError::flash_canceled());
      prepared_.wait_for(lock, kStopPollInterval);
    }
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  try {
    const bool fresh = buffer == nullptr;
    if (fresh)
      buffer = std::make_unique<AlignedBuffer>();
    // The window of a buffer that already holds the bytes is found without growing it.
    auto window = buffer->window(chunk_bytes_, alignment_);
    if (!window)
      return fail(AppError::io(window.error()));
    // Room for the buffer among the idle ones is made now, so giving it back cannot fail.
    MutexLock lock(mutex_);
    idle_.reserve(allocated_ + 1);
    if (fresh)
      ++allocated_;
    return Lease(*this, std::move(buffer), *window);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_for("image buffers"));
  }
}

std::size_t ChunkBufferPool::allocated() const {
  MutexLock lock(mutex_);
  return allocated_;
}

void ChunkBufferPool::put_back(std::unique_ptr<AlignedBuffer> buffer) {
  MutexLock lock(mutex_);
  idle_.push_back(std::move(buffer));
}

}  // namespace varnok
