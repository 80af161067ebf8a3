/*
 * Hashes the expanded image in one pass and compares the result with the hash in the file name.
 * Each chunk read goes to two hashers, one for the whole image and one for the chunk digests,
 * while the next chunk is read into the other buffer. Validation asks the memo first and runs the
 * pass only on a miss, then compares either result in the same way.
 */
#include "core/image/image_checksum.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "core/app/failure_texts.h"
#include "core/app/flash_progress.h"
#include "core/app/progress.h"
#include "core/image/chunk_digests.h"
#include "core/image/file_name_text.h"
#include "core/image/image_file_name.h"
#include "core/image/image_reader.h"
#include "core/image/overlapped_hasher.h"

namespace varnok {
namespace {

// The digester cuts chunks at its own boundaries, so the reads may be of a different length
// without changing any digest.
constexpr std::size_t kChunkSize = 16 * 1024 * 1024;
constexpr std::size_t kHashBytes = 8;
constexpr std::uint32_t kPercentStep = 2;

std::string hex_prefix(const Sha256Digest& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    const auto byte = static_cast<unsigned>(digest[i]);
    // High half first: the byte 0xa7 becomes "a7".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Sends "prepare" events in steps of at least 2 percent, and at 100 percent.
class PrepareProgress {
 public:
  PrepareProgress(EventSink& events, std::uint64_t total) : events_(events), total_(total) {}

  void report(std::uint64_t position) {
    const std::uint32_t percent = progress_percent(position, total_);
    // The last percentage sent starts at 0, so 1 percent stays silent and 2 is sent; after a jump
    // to 5, the next is 7 or more. A position at 100 percent is sent each time it is reported.
    if (percent != 100 && percent < last_sent_ + kPercentStep)
      return;
    emit_flash_progress(events_, "prepare",
                        "Validating image checksum (" + std::to_string(percent) + "%)", position,
                        total_);
    last_sent_ = percent;
  }

 private:
  EventSink& events_;
  std::uint64_t total_;
  std::uint32_t last_sent_ = 0;
};

// Two chunk buffers: one is hashed while the other is filled.
class ChunkPair {
 public:
  ChunkPair()
      : chunks_{std::make_unique_for_overwrite<std::byte[]>(kChunkSize),
                std::make_unique_for_overwrite<std::byte[]>(kChunkSize)} {}

  std::span<std::byte> current() { return {chunks_[current_].get(), kChunkSize}; }
  void swap() { current_ ^= 1; }

 private:
  std::array<std::unique_ptr<std::byte[]>, 2> chunks_;
  std::size_t current_ = 0;
};

AppError integrity_failure(const std::string& expected, const std::string& calculated) {
  return AppError::invalid_input(std::string(failure_text::kImageIntegrity) + "filename hash `" +
                                 expected + "` does not match calculated hash `" + calculated +
                                 "`.");
}

}  // namespace

Result<ImageHash> compute_image_hash(const ImageSource& source, EventSink& events,
                                     const CancelFlag& flash_cancel) {
  Result<std::unique_ptr<ImageReader>> opened = open_image_reader(source);
  if (!opened)
    return fail(opened.error());
  ImageReader& reader = **opened;
  // The position reported must be in the same unit as the reader's total: bytes taken from the
  // file for some formats, expanded bytes for the others.
  const bool in_file_bytes = progress_in_file_bytes(source.format);
  PrepareProgress progress(events, reader.progress_total());
  ChunkPair chunks;
  const std::unique_ptr<Sha256> image_hash = make_sha256();
  ChunkDigester chunk_digests;
  // Declared after the chunks so that, on an early return, they finish with them before they go.
  // Each on a thread of its own: the name's hash and the chunks' digests take as long each.
  OverlappedHasher whole(
      [&image_hash](std::span<const std::byte> bytes) { image_hash->update(bytes); });
  OverlappedHasher per_chunk(
      [&chunk_digests](std::span<const std::byte> bytes) { chunk_digests.update(bytes); });
  std::uint64_t count = 0;
  for (;;) {
    if (Status running = check_flash_canceled(flash_cancel); !running)
      return fail(running.error());
    const std::span<std::byte> chunk = chunks.current();
    Result<std::size_t> delivered = reader.read(chunk);
    if (!delivered)
      return fail(delivered.error());
    if (*delivered == 0)
      break;
    // Both hashers read the same buffer. Two buffers are enough only if a hasher is done with the
    // previous chunk once it has taken this one, because the next read overwrites the previous
    // chunk.
    whole.hash(chunk.first(*delivered));
    per_chunk.hash(chunk.first(*delivered));
    chunks.swap();
    count += *delivered;
    progress.report(in_file_bytes ? reader.compressed_position() : count);
  }
  // Both must finish before the hash and the digests are read below, since they are still being
  // updated until then.
  whole.finish();
  per_chunk.finish();
  if (count == 0)
    return fail(AppError::image_empty(source.path));
  return ImageHash{hex_prefix(image_hash->finish()), count, chunk_digests.finish()};
}

Result<ImageHash> validate_image_checksum(const ImageSource& source, EventSink& events,
                                          const CancelFlag& flash_cancel, ChecksumMemo& memo) {
  // The name is parsed first, so a name without a usable hash fails before any of the image is
  // read.
  Result<std::string> expected = parse_image_file_name(source.path);
  if (!expected)
    return fail(expected.error());
  if (!source.file)
    return fail(AppError::io(IoError::custom(IoKind::Other, "the image file is not open")));
  // The key is taken before the pass: if the file's size or time changes during it, the result
  // stays under the old facts and the next lookup misses.
  Result<ChecksumCacheKey> key = checksum_cache_key(source.path, *source.file);
  if (!key)
    return fail(key.error());
  std::optional<ImageHash> hash = memo.find(*key);
  if (hash) {
    emit_flash_progress(events, "prepare", "Validating image checksum (cached)", 1, 1);
  } else {
    Result<ImageHash> computed = compute_image_hash(source, events, flash_cancel);
    if (!computed)
      return fail(computed.error());
    // Kept whether or not it matches: a second attempt with the same wrong file fails at once.
    memo.remember(std::move(*key), *computed);
    // The memo's copy shares the chunk digests with the returned hash, so marking these
    // contradicted also makes the memo drop its entry.
    hash = std::move(*computed);
  }
  if (ascii_lower(hash->hex) != ascii_lower(*expected))
    return fail(integrity_failure(*expected, hash->hex));
  return std::move(*hash);
}

}  // namespace varnok
