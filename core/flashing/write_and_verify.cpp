#include "core/flashing/write_and_verify.h"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/app/flash_progress.h"
#include "core/flashing/card_read_queue.h"
#include "core/flashing/chunk_buffer_pool.h"
#include "core/flashing/chunk_prefetcher.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/progress_throttle.h"
#include "core/flashing/verify_range.h"
#include "core/image/sha256.h"
#include "core/storage/raw_disk.h"

namespace varnok {
namespace {

constexpr const char* kWritingMessage = "Writing image to SD card";
constexpr const char* kVerifyingMessage = "Verifying written image";

// The zeros that stand in for the header are written in pieces of this size, so the card starts
// on them at once while the image's first chunks are read and their buffers are first touched.
constexpr std::size_t kZeroPieceBytes = 1024 * 1024;
// The card is read in halves of its buffer: one is compared while the other is being read.
constexpr std::uint64_t kCardPieceBytes = FLASH_CHUNK_BYTES / 2;

// The image's two passes, shared by every card of a run, and the buffers of the run.
struct ImagePasses {
  const ImageReaderFactory& open_image;
  ChunkBufferPool& buffers;
  ChunkPrefetcher& write;
  ChunkPrefetcher& verify;
};

// The readers one card holds in the two passes; dropping one lets the other cards go on alone.
struct CardReaders {
  std::unique_ptr<ChunkPrefetcher::Reader> write;
  std::unique_ptr<ChunkPrefetcher::Reader> verify;
};

class Engine {
 public:
  Engine(std::uint64_t size, const EngineServices& services, const ImagePasses& passes,
         CardReaders readers)
      : size_(size), services_(services), passes_(passes), readers_(std::move(readers)) {}

  Status run(const std::filesystem::path& device_path) {
    progress("flash", kWritingMessage, 0);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    auto disk = open_disk(device_path);
    if (!disk)
      return fail(disk.error());
    if (auto written = write_pass(*disk); !written)
      return written;
    readers_.write.reset();
    if (auto flushed = flush_image(*disk); !flushed)
      return flushed;
    // Taken once the write pass has given its buffers back, so it reuses one of them.
    auto disk_buffer = passes_.buffers.take();
    if (!disk_buffer)
      return fail(disk_buffer.error());
    if (auto verified = verify_pass(*disk, disk_buffer->bytes()); !verified)
      return verified;
    readers_.verify.reset();
    if (services_.before_header) {
      if (auto passed = services_.before_header(*disk); !passed)
        return passed;
    }
    if (auto header = write_header(*disk); !header)
      return header;
    if (auto verified = verify_header(*disk, disk_buffer->bytes()); !verified)
      return verified;
    if (auto verified = verify_tail(*disk, disk_buffer->bytes()); !verified)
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

  // Zeros go in the header's place first; the header waits in the prefetcher until everything
  // after it has been verified.
  Status write_pass(RawDisk& disk) {
    ProgressThrottle throttle;
    std::uint64_t written = 0;
    // The worker reads the header and the first chunks while the card takes the zeros.
    readers_.write->begin();
    if (auto zeros = write_header_zeros(disk); !zeros)
      return zeros;
    const std::uint64_t zero_length = disk.position();
    written = zero_length;
    if (throttle.is_due(written, size_))
      progress("flash", kWritingMessage, written);
    for (;;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const auto chunk = readers_.write->next();
      if (!chunk)
        return fail(chunk.error());
      if (chunk->empty())
        break;
      if (chunk->size() > size_ - written)
        return fail(AppError::invalid_input("image size changed after validation"));
      if (auto status = disk.write_all(*chunk); !status)
        return status;
      written += chunk->size();
      if (throttle.is_due(written, size_))
        progress("flash", kWritingMessage, written);
    }
    if (header().empty())
      return fail(AppError::invalid_input("image file is empty"));
    if (header().size() + (written - zero_length) != size_)
      return fail(AppError::invalid_input("image size changed after validation"));
    return {};
  }

  // As many zeros as the validated image's first chunk holds; an image whose real first chunk is
  // shorter has changed, which the end of the write pass reports.
  Status write_header_zeros(RawDisk& disk) {
    AlignedBuffer storage;
    const auto zeros = storage.window(kZeroPieceBytes, disk.buffer_alignment());
    if (!zeros)
      return fail(AppError::io(zeros.error()));
    const std::uint64_t length = std::min(size_, FLASH_CHUNK_BYTES);
    disk.set_position(0);
    while (disk.position() < length) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const std::uint64_t piece = std::min<std::uint64_t>(zeros->size(), length - disk.position());
      if (auto status = disk.write_all(zeros->first(static_cast<std::size_t>(piece))); !status)
        return status;
    }
    return {};
  }

  Status flush_image(RawDisk& disk) {
    progress("flush", "Flushing written image to SD card", size_);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    return disk.flush();
  }

  // The card's bytes are read on a thread of their own, half a buffer ahead, while the worker
  // expands the image's and the last half read is compared. What the image says about itself (an
  // error, its end, a changed size) comes before what the card says, as if the image had been
  // read first.
  Status verify_pass(RawDisk& disk, std::span<std::byte> disk_buffer) {
    progress("verify", kVerifyingMessage, 0);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    if (is_test_switch_set(services_.environment, kForceVerifyFailVariable))
      return fail(AppError::verification("Forced verification failure for test."));
    const std::uint64_t header_length = header().size();
    auto card = CardReadQueue::start(disk);
    if (!card)
      return fail(card.error());
    CardPieces pieces{**card, disk_buffer, header_length, size_};
    pieces.ask_next();
    pieces.ask_next();
    readers_.verify->begin({header_length, SKIP_CHUNK_BYTES});
    tail_hash_ = make_sha256();
    ProgressThrottle throttle;
    std::uint64_t position = header_length;
    for (;;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const auto chunk = readers_.verify->next();
      if (!chunk)
        return fail(chunk.error());
      if (chunk->empty())
        break;
      // Bytes past the validated size would be compared with whatever the card holds beyond
      // the image; the image has changed, and saying so is the useful answer.
      if (chunk->size() > std::min<std::uint64_t>(FLASH_CHUNK_BYTES, size_ - position))
        return fail(AppError::verification("image size changed during verification"));
      if (auto same = compare_with_card(pieces, *chunk, position); !same)
        return same;
      readers_.verify->release();
      position += chunk->size();
      if (throttle.is_due(position - header_length, size_))
        progress("verify", kVerifyingMessage, position - header_length);
    }
    if (position != size_)
      return fail(AppError::verification("image size changed during verification"));
    tail_digest_ = tail_hash_->finish();
    return {};
  }

  // The card's reads in the order they were asked for, each into the half of the buffer the read
  // before the last one has finished with.
  struct CardPieces {
    CardReadQueue& card;
    std::span<std::byte> buffer;
    std::uint64_t next_offset;
    std::uint64_t end;
    std::size_t asked = 0;

    void ask_next() {
      if (next_offset >= end)
        return;
      const std::span<std::byte> half =
          buffer.subspan((asked++ % 2) * kCardPieceBytes, kCardPieceBytes);
      const std::uint64_t length = std::min<std::uint64_t>(half.size(), end - next_offset);
      card.ask(next_offset, half.first(static_cast<std::size_t>(length)));
      next_offset += length;
    }

    // The image ended inside `read`: only its first `needed` bytes matter, and nothing after them.
    CardRead read_again(const CardRead& read, std::size_t needed) {
      while (card.outstanding() > 0)
        card.take();
      next_offset = end;
      card.ask(read.offset, read.bytes.first(needed));
      return card.take();
    }
  };

  Status compare_with_card(CardPieces& pieces, std::span<const std::byte> chunk,
                           std::uint64_t position) {
    for (std::size_t done = 0; done < chunk.size();) {
      CardRead read = pieces.card.take();
      const std::size_t needed = std::min(read.bytes.size(), chunk.size() - done);
      if (!read.status && needed < read.bytes.size())
        read = pieces.read_again(read, needed);
      if (!read.status)
        return read.status;
      const auto expected = chunk.subspan(done, needed);
      if (auto same = compare_written_range(expected, read.bytes.first(needed), position + done);
          !same)
        return same;
      hash_tail_part(expected, position + done);
      done += needed;
      pieces.ask_next();
    }
    return {};
  }

  // A counterfeit card that wraps its offsets at a smaller real capacity stores the image's last
  // bytes over its first chunk. A wrap longer than one chunk corrupts bytes the verify pass
  // reads; a shorter one lands in the header area, still zero then and written only afterwards,
  // so the verify pass sees the right bytes. The image's last chunk is read again once the header
  // is in place: any such wrap has then replaced part of it with header bytes.
  std::uint64_t tail_start() const {
    return std::max(FLASH_CHUNK_BYTES, size_ - std::min(size_, FLASH_CHUNK_BYTES));
  }

  // Keeps a digest of the tail rather than its bytes, so the verify pass stays within its
  // buffers; the image is read again only to name the first wrong byte.
  void hash_tail_part(std::span<const std::byte> chunk, std::uint64_t position) {
    const std::uint64_t start = tail_start();
    const std::uint64_t end = position + chunk.size();
    if (end <= start)
      return;
    const std::uint64_t skip = start > position ? start - position : 0;
    tail_hash_->update(chunk.subspan(static_cast<std::size_t>(skip)));
  }

  Status verify_tail(RawDisk& disk, std::span<std::byte> disk_buffer) {
    const std::uint64_t start = tail_start();
    if (start >= size_)
      return {};
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    const std::span<std::byte> on_card = disk_buffer.first(static_cast<std::size_t>(size_ - start));
    disk.set_position(start);
    if (auto read = read_written_range(disk, on_card); !read)
      return read;
    auto hash = make_sha256();
    hash->update(on_card);
    if (hash->finish() == tail_digest_)
      return {};
    return locate_tail_mismatch(on_card, start);
  }

  Status locate_tail_mismatch(std::span<const std::byte> on_card, std::uint64_t start) {
    constexpr std::size_t kPieceBytes = 1024 * 1024;
    auto image = passes_.open_image();
    if (!image)
      return fail(image.error());
    std::vector<std::byte> piece(kPieceBytes);
    if (auto skipped = skip_image_bytes(**image, start, std::span(piece).first(SKIP_CHUNK_BYTES));
        !skipped)
      return skipped;
    for (std::uint64_t done = 0; done < on_card.size();) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, on_card.size() - done));
      const auto count = read_full(**image, std::span(piece).first(wanted));
      if (!count)
        return fail(count.error());
      if (*count != wanted)
        return fail(AppError::verification("image size changed during verification"));
      if (auto same = compare_written_range(std::span(piece).first(wanted),
                                            on_card.subspan(done, wanted), start + done);
          !same)
        return same;
      done += wanted;
    }
    // The card holds what the image holds now, yet not what it held during the verify pass.
    return fail(AppError::verification("image changed during verification"));
  }

  Status write_header(RawDisk& disk) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("flush", "Writing and flushing the image header", size_);
    disk.set_position(0);
    if (auto written = disk.write_all(header()); !written)
      return written;
    return disk.flush();
  }

  Status verify_header(RawDisk& disk, std::span<std::byte> disk_buffer) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("verify", "Verifying the image header", size_ - header().size());
    disk.set_position(0);
    return verify_range(disk, header(), disk_buffer, 0);
  }

  std::span<const std::byte> header() const { return passes_.write.header(); }

  Status cancel_point() const { return check_flash_canceled(services_.flash_cancel); }

  void progress(const char* phase, const char* message, std::uint64_t done) {
    emit_flash_progress(services_.events, phase, message, done, size_);
  }

  const std::uint64_t size_;
  const EngineServices& services_;
  const ImagePasses& passes_;
  CardReaders readers_;
  std::unique_ptr<Sha256> tail_hash_;
  Sha256Digest tail_digest_{};
};

// The write pass reads one chunk ahead of the cards. The verify pass needs no second slot: each
// card reads its own range while the worker expands the image's, and lets the chunk go as soon
// as it is compared. With several cards a second slot absorbs their small differences in pace.
ImagePasses make_passes(std::optional<ChunkPrefetcher>& write,
                        std::optional<ChunkPrefetcher>& verify,
                        const ImageReaderFactory& open_image, ChunkBufferPool& buffers,
                        std::size_t cards) {
  // The first slot's buffer is made while the worker makes the header's, so the first chunk
  // after the header is ready about when the card has taken the zeros in its place.
  buffers.prepare_in_background(1);
  write.emplace(open_image, buffers, PrefetchLayout{2, cards, true});
  verify.emplace(open_image, buffers, PrefetchLayout{cards > 1 ? 2u : 1u, cards, false});
  return {open_image, buffers, *write, *verify};
}

CardReaders readers_of(const ImagePasses& passes, std::size_t card) {
  return {passes.write.reader(card), passes.verify.reader(card)};
}

Status run_engine(std::uint64_t size, const EngineServices& services, const ImagePasses& passes,
                  CardReaders readers, const std::filesystem::path& device_path) {
  try {
    return Engine(size, services, passes, std::move(readers)).run(device_path);
  } catch (const std::bad_alloc&) {
    // Running out of memory for a card's buffers is a failed flash, not a crash.
    return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory for image buffers")));
  }
}

}  // namespace

// Every transfer buffer is aligned for any device: the alignment the system asks for is a small
// power of two, far below this.
constexpr std::uint64_t kBufferAlignment = 4096;

Status write_and_verify_image(const ImageReaderFactory& open_image, std::uint64_t validated_size,
                              const std::filesystem::path& device_path,
                              const EngineServices& services) {
  ChunkBufferPool buffers(FLASH_CHUNK_BYTES, kBufferAlignment);
  std::optional<ChunkPrefetcher> write, verify;
  const ImagePasses passes = make_passes(write, verify, open_image, buffers, 1);
  return run_engine(validated_size, services, passes, readers_of(passes, 0), device_path);
}

std::vector<Status> write_and_verify_images(const ImageReaderFactory& open_image,
                                            std::uint64_t validated_size,
                                            const std::vector<CardTarget>& cards,
                                            DeviceOpener& devices, const CancelFlag& flash_cancel,
                                            const EnvironmentLookup& environment) {
  ChunkBufferPool buffers(FLASH_CHUNK_BYTES, kBufferAlignment);
  std::optional<ChunkPrefetcher> write, verify;
  const ImagePasses passes = make_passes(write, verify, open_image, buffers, cards.size());
  std::vector<CardReaders> readers;
  std::vector<EngineServices> services;
  for (std::size_t card = 0; card < cards.size(); ++card) {
    readers.push_back(readers_of(passes, card));
    services.push_back(
        {devices, cards[card].events, flash_cancel, environment, cards[card].before_header});
  }
  std::vector<Status> results(cards.size());
  std::vector<std::thread> threads;
  for (std::size_t card = 0; card < cards.size(); ++card) {
    try {
      threads.emplace_back([&, card, own = std::move(readers[card])]() mutable {
        results[card] = run_engine(validated_size, services[card], passes, std::move(own),
                                   cards[card].device_path);
      });
    } catch (const std::system_error& error) {
      results[card] = fail(AppError::io(
          IoError::from_os(error.code().value(), IoKind::Other, "Cannot start the card's thread")));
    }
  }
  for (std::thread& thread : threads)
    thread.join();
  return results;
}

}  // namespace varnok
