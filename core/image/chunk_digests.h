#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/image/sha256.h"

namespace varnok {

// The length of the pieces the expanded image is digested in: the flash's own chunk, so that
// every chunk it writes, and every one it reads back from a card, is checked against one digest.
inline constexpr std::uint64_t kDigestChunkBytes = 16ull * 1024 * 1024;

// The SHA-256 of every chunk of an expanded image as the hash pass read it, the pass that checked
// the whole against the hash in the file's name. A chunk that matches its digest is the bytes the
// name promises. Immutable once made, apart from the mark, so any thread may read it.
class ChunkDigests {
 public:
  ChunkDigests(std::vector<Sha256Digest> digests, std::uint64_t image_size)
      : digests_(std::move(digests)), image_size_(image_size) {}
  ChunkDigests(const ChunkDigests&) = delete;
  ChunkDigests& operator=(const ChunkDigests&) = delete;

  std::uint64_t image_size() const { return image_size_; }
  std::size_t count() const { return digests_.size(); }
  // The length of the chunk that starts at `offset`; 0 from the end of the image on.
  std::uint64_t chunk_length(std::uint64_t offset) const;

  // Whether `bytes` are the image's chunk at `offset` (a multiple of kDigestChunkBytes) as the
  // hash pass read it: as long as that chunk, with its digest.
  bool matches(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // The same for a digest the caller took of the chunk's bytes.
  bool matches(std::uint64_t offset, const Sha256Digest& digest) const;

  // The image file was seen to hold other bytes than these digests say: it changed after its
  // hash pass, so the hash kept with them no longer describes it. Any thread.
  void mark_contradicted() const { contradicted_.store(true, std::memory_order_relaxed); }
  bool contradicted() const { return contradicted_.load(std::memory_order_relaxed); }

 private:
  const std::vector<Sha256Digest> digests_;
  const std::uint64_t image_size_;
  mutable std::atomic<bool> contradicted_{false};
};

// Digests the expanded image as its bytes come, in pieces of any length, for the hash pass.
class ChunkDigester {
 public:
  void update(std::span<const std::byte> bytes);
  std::shared_ptr<const ChunkDigests> finish();

 private:
  std::unique_ptr<Sha256> chunk_;
  std::uint64_t in_chunk_ = 0;
  std::uint64_t total_ = 0;
  std::vector<Sha256Digest> digests_;
};

}  // namespace varnok
