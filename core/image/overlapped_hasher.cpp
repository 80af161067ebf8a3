/*
 * Passes chunks one at a time to a worker thread through a single slot, `pending_`, guarded by
 * `mutex_`. The slot stays full until the digest has run, so an empty slot means both that the
 * next chunk may come and that the last one is hashed. Both sides wait on one condition variable,
 * each with its own predicate.
 */
#include "core/image/overlapped_hasher.h"

#include <system_error>

namespace varnok {

OverlappedHasher::OverlappedHasher(Digest digest) : digest_(std::move(digest)) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: hash() then works on the caller's thread, slower but the same.
  }
}

OverlappedHasher::~OverlappedHasher() {
  if (!worker_.joinable())
    return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void OverlappedHasher::hash(std::span<const std::byte> chunk) {
  if (!worker_.joinable()) {
    digest_(chunk);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  pending_ = chunk;
  lock.unlock();
  changed_.notify_all();
}

void OverlappedHasher::finish() {
  wait_until_idle();
}

void OverlappedHasher::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
}

void OverlappedHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    // Stopping counts only once the slot is empty, so a chunk handed over before destruction is
    // still hashed.
    if (!pending_)
      return;
    const std::span<const std::byte> chunk = *pending_;
    lock.unlock();
    digest_(chunk);
    lock.lock();
    // Emptied only after the digest returns, since waiters then take the chunk's memory as free to
    // reuse.
    pending_.reset();
    changed_.notify_all();
  }
}

}  // namespace varnok
