#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace varnok {

// Hashes one chunk on a second thread while the caller fills the next one, so reading (and
// inflating) and hashing use both cores. The caller must leave a chunk untouched until the next
// call to hash() or finish() returns. One thread serves the whole pass: starting a thread per
// chunk costs a scheduling delay each time on a busy machine. `digest` is what hashing a chunk
// means (the whole image's SHA-256, or each chunk's); only the hasher's thread calls it.
class OverlappedHasher {
 public:
  using Digest = std::function<void(std::span<const std::byte>)>;

  explicit OverlappedHasher(Digest digest);
  ~OverlappedHasher();
  OverlappedHasher(const OverlappedHasher&) = delete;
  OverlappedHasher& operator=(const OverlappedHasher&) = delete;

  // Waits for the previous chunk, then starts on this one.
  void hash(std::span<const std::byte> chunk);
  // Waits until every chunk given has been hashed.
  void finish();

 private:
  void wait_until_idle();
  void run();

  Digest digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::span<const std::byte>> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace varnok
