/*
 * Cuts a byte stream into fixed-length chunks, digests each one, and later answers whether given
 * bytes or a given digest belong at an offset. ChunkDigester collects the digests and hands them
 * over in finish; ChunkDigests then only looks them up by offset.
 */
#include "core/image/chunk_digests.h"

#include <algorithm>

namespace varnok {

std::uint64_t ChunkDigests::chunk_length(std::uint64_t offset) const {
  if (offset >= image_size_)
    return 0;
  return std::min(kDigestChunkBytes, image_size_ - offset);
}

bool ChunkDigests::matches(std::uint64_t offset, const Sha256Digest& digest) const {
  // The division below would round an unaligned offset down to the chunk that contains it, so such
  // offsets are refused first.
  if (offset % kDigestChunkBytes != 0)
    return false;
  const std::uint64_t index = offset / kDigestChunkBytes;
  return index < digests_.size() && digests_[index] == digest;
}

bool ChunkDigests::matches(std::uint64_t offset, std::span<const std::byte> bytes) const {
  if (bytes.size() != chunk_length(offset))
    return false;
  const std::unique_ptr<Sha256> hash = make_sha256();
  hash->update(bytes);
  return matches(offset, hash->finish());
}

void ChunkDigester::update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (!chunk_)
      chunk_ = make_sha256();
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), kDigestChunkBytes - in_chunk_));
    chunk_->update(bytes.first(piece));
    bytes = bytes.subspan(piece);
    in_chunk_ += piece;
    total_ += piece;
    if (in_chunk_ == kDigestChunkBytes) {
      digests_.push_back(chunk_->finish());
      chunk_.reset();
      in_chunk_ = 0;
    }
  }
}

std::shared_ptr<const ChunkDigests> ChunkDigester::finish() {
  // Only a last, shorter chunk is still open here; an image of exact chunk multiples has closed
  // its last one in update.
  if (chunk_) {
    digests_.push_back(chunk_->finish());
    chunk_.reset();
  }
  return std::make_shared<const ChunkDigests>(std::move(digests_), total_);
}

}  // namespace varnok
