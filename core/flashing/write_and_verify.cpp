#include "core/flashing/write_and_verify.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/app/flash_progress.h"
#include "core/flashing/chunk_prefetcher.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/progress_throttle.h"
#include "core/flashing/verify_range.h"
#include "core/storage/raw_disk.h"

namespace varnok {
namespace {

constexpr const char* kWritingMessage = "Writing image to SD card";
constexpr const char* kVerifyingMessage = "Verifying written image";

// One 16 MiB buffer placed where the disk can transfer it without a bounce copy.
Result<std::span<std::byte>> chunk_buffer(AlignedBuffer& storage, const RawDisk& disk) {
  auto window = storage.window(FLASH_CHUNK_BYTES, disk.buffer_alignment());
  if (!window)
    return fail(AppError::io(window.error()));
  return *window;
}

class Engine {
 public:
  Engine(const ImageReaderFactory& open_image, std::uint64_t size, const EngineServices& services)
      : open_image_(open_image), size_(size), services_(services) {}

  Status run(const std::filesystem::path& device_path) {
    progress("flash", kWritingMessage, 0);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    auto disk = open_disk(device_path);
    if (!disk)
      return fail(disk.error());
    if (auto written = write_pass(*disk); !written)
      return written;
    if (auto flushed = flush_image(*disk); !flushed)
      return flushed;
    if (auto verified = verify_pass(*disk); !verified)
      return verified;
    if (auto header = write_header(*disk); !header)
      return header;
    if (auto verified = verify_header(*disk); !verified)
      return verified;
    progress("verify", "Image verification completed", size_);
    return {};
  }

 private:
  Result<RawDisk> open_disk(const std::filesystem::path& device_path) {
    const auto geometry = probe_raw_disk_geometry(services_.devices, device_path);
    if (!geometry)
      return fail(geometry.error());
    auto disk = RawDisk::open(services_.devices, device_path, *geometry);
    if (!disk)
      return disk;
    if (auto fits = ensure_image_fits(size_, disk->capacity_bytes()); !fits)
      return fail(fits.error());
    return disk;
  }

  Status write_pass(RawDisk& disk) {
    auto chunks = read_ahead(disk);
    if (!chunks)
      return fail(chunks.error());
    ProgressThrottle throttle;
    std::uint64_t written = 0;
    for (;;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const auto chunk = (*chunks)->next();
      if (!chunk)
        return fail(chunk.error());
      if (chunk->empty())
        break;
      if (chunk->size() > size_ - written)
        return fail(AppError::invalid_input("image size changed after validation"));
      if (header_.empty()) {
        // Zeros stand in for the header until everything after it has been verified.
        header_.assign(chunk->begin(), chunk->end());
        std::fill(chunk->begin(), chunk->end(), std::byte{0});
      }
      if (auto status = disk.write_all(*chunk); !status)
        return status;
      written += chunk->size();
      if (throttle.is_due(written, size_))
        progress("flash", kWritingMessage, written);
    }
    if (header_.empty())
      return fail(AppError::invalid_input("image file is empty"));
    if (written != size_)
      return fail(AppError::invalid_input("image size changed after validation"));
    return {};
  }

  Status flush_image(RawDisk& disk) {
    progress("flush", "Flushing written image to SD card", size_);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    return disk.flush();
  }

  Status verify_pass(RawDisk& disk) {
    progress("verify", kVerifyingMessage, 0);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    if (is_test_switch_set(services_.environment, kForceVerifyFailVariable))
      return fail(AppError::verification("Forced verification failure for test."));
    auto chunks = read_ahead(disk, header_.size());
    if (!chunks)
      return fail(chunks.error());
    const std::uint64_t header_length = header_.size();
    disk.set_position(header_length);
    AlignedBuffer disk_storage;
    const auto disk_buffer = chunk_buffer(disk_storage, disk);
    if (!disk_buffer)
      return fail(disk_buffer.error());
    ProgressThrottle throttle;
    std::uint64_t position = header_length;
    for (;;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      // The card's bytes are read while the worker is still producing the image's.
      const std::span<std::byte> on_card =
          disk_buffer->first(std::min<std::uint64_t>(FLASH_CHUNK_BYTES, size_ - position));
      if (auto read = read_written_range(disk, on_card); !read)
        return read;
      const auto chunk = (*chunks)->next();
      if (!chunk)
        return fail(chunk.error());
      if (chunk->empty())
        break;
      // Bytes past the validated size would be compared with whatever the card holds beyond
      // the image; the image has changed, and saying so is the useful answer.
      if (chunk->size() > on_card.size())
        return fail(AppError::verification("image size changed during verification"));
      if (auto same = compare_written_range(*chunk, on_card.first(chunk->size()), position); !same)
        return same;
      position += chunk->size();
      if (throttle.is_due(position - header_length, size_))
        progress("verify", kVerifyingMessage, position - header_length);
    }
    if (position != size_)
      return fail(AppError::verification("image size changed during verification"));
    return {};
  }

  // Opens the image anew, skips `skip` bytes and reads on ahead of the caller.
  Result<std::unique_ptr<ChunkPrefetcher>> read_ahead(const RawDisk& disk, std::uint64_t skip = 0) {
    auto reader = open_image_();
    if (!reader)
      return fail(reader.error());
    return ChunkPrefetcher::start(std::move(*reader), FLASH_CHUNK_BYTES, disk.buffer_alignment(),
                                  {skip, SKIP_CHUNK_BYTES});
  }

  Status write_header(RawDisk& disk) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("flush", "Writing and flushing the image header", size_);
    disk.set_position(0);
    if (auto written = disk.write_all(header_); !written)
      return written;
    return disk.flush();
  }

  Status verify_header(RawDisk& disk) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("verify", "Verifying the image header", size_ - header_.size());
    disk.set_position(0);
    AlignedBuffer storage;
    const auto buffer = chunk_buffer(storage, disk);
    if (!buffer)
      return fail(buffer.error());
    return verify_range(disk, header_, *buffer, 0);
  }

  Status cancel_point() const { return check_flash_canceled(services_.flash_cancel); }

  void progress(const char* phase, const char* message, std::uint64_t done) {
    emit_flash_progress(services_.events, phase, message, done, size_);
  }

  const ImageReaderFactory& open_image_;
  const std::uint64_t size_;
  const EngineServices& services_;
  std::vector<std::byte> header_;
};

}  // namespace

Status write_and_verify_image(const ImageReaderFactory& open_image, std::uint64_t validated_size,
                              const std::filesystem::path& device_path,
                              const EngineServices& services) {
  try {
    return Engine(open_image, validated_size, services).run(device_path);
  } catch (const std::bad_alloc&) {
    // The header copy and the scratch buffer are plain vectors; running out of memory for them
    // is a failed flash, not a crash.
    return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory for image buffers")));
  }
}

}  // namespace varnok
