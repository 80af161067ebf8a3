/*
 * Runs a sync on a worker thread whenever enough new bytes have been noted. The writing side adds
 * to a counter under the mutex and wakes the worker, which syncs with the mutex released so that
 * noting more bytes does not have to wait.
 */
#include "core/catalogue/background_sync.h"

#include <utility>

namespace varnok {

BackgroundSync::BackgroundSync(FileSync sync, std::filesystem::path path,
                               std::uint64_t bytes_between_syncs)
    : sync_(std::move(sync)),
      path_(std::move(path)),
      bytes_between_syncs_(bytes_between_syncs == 0 ? 1 : bytes_between_syncs) {
  if (sync_)
    worker_ = std::thread([this] { run(); });
}

BackgroundSync::~BackgroundSync() {
  stop();
}

void BackgroundSync::note_written(std::uint64_t bytes) {
  if (!sync_)
    return;
  bool due = false;
  {
    const std::lock_guard lock(mutex_);
    unsynced_bytes_ += bytes;
    due = unsynced_bytes_ >= bytes_between_syncs_;
  }
  if (due)
    wake_.notify_one();
}

Status BackgroundSync::finish() {
  if (!sync_)
    return {};
  // Joining first means `first_failure_` can be read without the lock and no background sync
  // overlaps the final one.
  stop();
  if (first_failure_)
    return fail(*first_failure_);
  return sync_(path_);
}

void BackgroundSync::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || unsynced_bytes_ >= bytes_between_syncs_; });
    if (stopping_)
      return;
    // Reset before unlocking, so bytes noted during the sync count towards the next one.
    unsynced_bytes_ = 0;
    lock.unlock();
    Status synced = sync_(path_);
    lock.lock();
    if (!synced && !first_failure_)
      first_failure_ = synced.error();
  }
}

void BackgroundSync::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable())
    worker_.join();
}

}  // namespace varnok
