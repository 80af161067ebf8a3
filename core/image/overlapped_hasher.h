#pragma once

#include <future>
#include <memory>
#include <span>

#include "core/image/sha256.h"

namespace varnok {

// Hashes one chunk on a second thread while the caller fills the next one, so reading (and
// inflating) and hashing use both cores. The caller must leave a chunk untouched until the next
// call to hash() or finish() returns.
class OverlappedHasher {
 public:
  OverlappedHasher() : sha256_(make_sha256()) {}
  ~OverlappedHasher() { wait(); }
  OverlappedHasher(const OverlappedHasher&) = delete;
  OverlappedHasher& operator=(const OverlappedHasher&) = delete;

  // Waits for the previous chunk, then starts on this one.
  void hash(std::span<const std::byte> chunk);
  Sha256Digest finish();

 private:
  void wait();

  std::unique_ptr<Sha256> sha256_;
  std::future<void> pending_;
};

}  // namespace varnok
