#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/image/sha256.h"

namespace varnok {

// Hashes one chunk on a second thread while the caller fills the next one, so reading (and
// inflating) and hashing use both cores. The caller must leave a chunk untouched until the next
// call to hash() or finish() returns. One thread serves the whole pass: starting a thread per
// chunk costs a scheduling delay each time on a busy machine.
class OverlappedHasher {
 public:
  OverlappedHasher();
  ~OverlappedHasher();
  OverlappedHasher(const OverlappedHasher&) = delete;
  OverlappedHasher& operator=(const OverlappedHasher&) = delete;

  // Waits for the previous chunk, then starts on this one.
  void hash(std::span<const std::byte> chunk);
  Sha256Digest finish();

 private:
  void wait_until_idle();
  void run();

  std::unique_ptr<Sha256> sha256_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::span<const std::byte>> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace varnok
