#include "core/image/overlapped_hasher.h"

#include <system_error>

namespace varnok {

void OverlappedHasher::hash(std::span<const std::byte> chunk) {
  wait();
  try {
    pending_ = std::async(std::launch::async, [this, chunk] { sha256_->update(chunk); });
  } catch (const std::system_error&) {
    // No thread to be had: hash here, slower but the same result.
    sha256_->update(chunk);
  }
}

Sha256Digest OverlappedHasher::finish() {
  wait();
  return sha256_->finish();
}

void OverlappedHasher::wait() {
  if (pending_.valid())
    pending_.get();
}

}  // namespace varnok
