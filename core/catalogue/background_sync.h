#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app/app_error.h"
#include "core/catalogue/catalogue_services.h"

namespace varnok {

// Pushes a growing file to its storage device while it is still being written, so that the sync
// that ends a download finds little left to do instead of the whole image.
//
// A failed background sync is kept and answered by finish(): the system may report a lost write
// only once, to whichever sync comes first, so a later sync could succeed over lost data.
class BackgroundSync {
 public:
  // Without `sync` nothing runs in the background and finish() has nothing to do.
  BackgroundSync(FileSync sync, std::filesystem::path path, std::uint64_t bytes_between_syncs);
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  // Stops without a final sync, for a download that did not finish.
  ~BackgroundSync();

  void note_written(std::uint64_t bytes);
  // Stops the background work, then makes the whole file durable; answers the first failure.
  Status finish();

 private:
  void run();
  void stop();

  FileSync sync_;
  std::filesystem::path path_;
  std::uint64_t bytes_between_syncs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t unsynced_bytes_ = 0;
  bool stopping_ = false;
  std::optional<AppError> first_failure_;
  std::thread worker_;
};

}  // namespace varnok
