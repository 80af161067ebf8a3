#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/flashing/image_stream.h"
#include "core/image/chunk_digests.h"

namespace varnok::testing {

using Bytes = std::vector<std::byte>;

// Bytes that differ from their neighbours and are never all zero, so a misplaced or missing chunk
// shows up in any comparison.
inline Bytes patterned_bytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::byte& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::byte>(state | 1u);
  }
  return bytes;
}

// The digests the checksum pass takes of an image of these bytes.
inline std::shared_ptr<const ChunkDigests> chunk_digests_of(std::span<const std::byte> bytes) {
  ChunkDigester digester;
  digester.update(bytes);
  return digester.finish();
}

struct ReaderBehaviour {
  // Each read returns at most this many bytes, like a decoder that yields in small pieces.
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  // A read that would pass this offset fails instead.
  std::optional<std::uint64_t> fail_at;
};

class MemoryImageReader final : public ImageReader {
 public:
  MemoryImageReader(std::shared_ptr<const Bytes> bytes, ReaderBehaviour behaviour,
                    std::shared_ptr<std::atomic<std::uint64_t>> bytes_read = nullptr)
      : bytes_(std::move(bytes)), behaviour_(behaviour), bytes_read_(std::move(bytes_read)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    std::size_t count = std::min({buffer.size(), behaviour_.max_read, bytes_->size() - position_});
    if (behaviour_.fail_at && position_ + count > *behaviour_.fail_at)
      return fail(AppError::io(IoError::custom(IoKind::InvalidData, "corrupt deflate stream")));
    if (count > 0)
      std::memcpy(buffer.data(), bytes_->data() + position_, count);
    position_ += count;
    if (bytes_read_)
      *bytes_read_ += count;
    return count;
  }
  std::uint64_t progress_total() const override { return bytes_->size(); }
  std::uint64_t compressed_position() const override { return position_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
  ReaderBehaviour behaviour_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_;
  std::size_t position_ = 0;
};

// An image file in memory. Its content can be swapped between openings, as when the file is
// replaced while a flash runs.
class MemoryImage {
 public:
  explicit MemoryImage(Bytes content, ReaderBehaviour behaviour = {})
      : content_(std::make_shared<const Bytes>(std::move(content))), behaviour_(behaviour) {}

  void replace(Bytes content) { content_ = std::make_shared<const Bytes>(std::move(content)); }
  void fail_opening_with(AppError error) { open_error_ = std::move(error); }
  // Called at every opening with its number (from 1), before the reader is made.
  void on_open(std::function<void(int)> observer) { on_open_ = std::move(observer); }

  ImageReaderFactory factory() {
    return [this]() -> Result<std::unique_ptr<ImageReader>> {
      const int opening = ++*openings_;
      if (on_open_)
        on_open_(opening);
      if (open_error_)
        return fail(*open_error_);
      return std::make_unique<MemoryImageReader>(content_, behaviour_, bytes_read_);
    };
  }

  const Bytes& content() const { return *content_; }
  // What the checksum pass would have read of the image as it is now.
  std::shared_ptr<const ChunkDigests> digests() const { return chunk_digests_of(*content_); }
  int openings() const { return *openings_; }
  // Bytes all readers took so far, and the readers not yet closed.
  std::uint64_t bytes_read() const { return *bytes_read_; }
  long open_readers() const { return bytes_read_.use_count() - 1; }

 private:
  std::shared_ptr<const Bytes> content_;
  ReaderBehaviour behaviour_;
  std::optional<AppError> open_error_;
  std::function<void(int)> on_open_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The write and the verify pass open the image from their own threads.
  std::shared_ptr<std::atomic<int>> openings_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace varnok::testing
