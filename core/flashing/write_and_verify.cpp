#include "core/flashing/write_and_verify.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/flashing/card_read_queue.h"
#include "core/flashing/chunk_buffer_pool.h"
#include "core/flashing/chunk_prefetcher.h"
#include "core/flashing/engine_threads.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/progress_throttle.h"
#include "core/flashing/run_link.h"
#include "core/flashing/transfer_watch.h"
#include "core/flashing/verify_range.h"
#include "core/image/sha256.h"
#include "core/storage/raw_disk.h"

namespace varnok {
namespace {

constexpr const char* kWritingMessage = "Writing image to SD card";
constexpr const char* kVerifyingMessage = "Verifying written image";
// Also the message of the search for a wrong byte in the tail, which is part of that step.
constexpr const char* kHeaderVerifyingMessage = "Verifying the image header";

// The zeros that stand in for the header are written in pieces of this size, so the card starts
// on them at once while the image's first chunks are read and their buffers are first touched.
constexpr std::size_t kZeroPieceBytes = 1024 * 1024;
// The card is read in halves of its buffer: one is compared while the other is being read.
constexpr std::uint64_t kCardPieceBytes = FLASH_CHUNK_BYTES / 2;
// Every transfer buffer is aligned for any device: the alignment the system asks for is a small
// power of two, far below this.
constexpr std::uint64_t kBufferAlignment = 4096;

AppError out_of_memory() {
  return out_of_memory_for("image buffers");
}

// An exception on a card's thread ends that card's flash, never the process.
AppError card_thread_failure(const std::exception& error) {
  return exception_failure(error, "image buffers", "flashing failed");
}

std::string describe_duration(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(duration).count();
  if (millis < 1000)
    return std::to_string(millis) + " ms";
  return std::to_string(millis / 1000) + " s";
}

AppError stopped_responding(const std::filesystem::path& device_path,
                            std::chrono::steady_clock::duration busy) {
  return AppError::io(IoError::custom(IoKind::TimedOut,
                                      "The SD card " + path_text(device_path) +
                                          " stopped responding: a transfer has not returned for " +
                                          describe_duration(busy)));
}

// The same failure, with the note that the card may still carry the image's header.
AppError with_header_left(const AppError& failure, const AppError& clearing) {
  const std::string note =
      "; the image header could not be cleared from the card: " + clearing.message();
  switch (failure.kind()) {
    case ErrorKind::Verification:
      return AppError::verification(failure.text() + note);
    case ErrorKind::InvalidInput:
      return AppError::invalid_input(failure.text() + note);
    default:
      return AppError::io(IoError::custom(IoKind::Other, failure.message() + note));
  }
}

// Everything the threads of one run share. The run and every card thread hold it, so a card
// thread the run had to leave behind still finds its buffers, its prefetchers and its image
// reader factory when the system finally returns to it.
class Run {
 public:
  Run(const ImageReaderFactory& open_image, const CancelFlag& cancel,
      std::vector<EventSink*> card_events)
      : cards_(card_events.size()),
        open_image_(open_image),
        link(cancel, std::move(card_events)),
        buffers(FLASH_CHUNK_BYTES, kBufferAlignment),
        write(open_image_, buffers, write_layout(cards_), stop_request()),
        verify(open_image_, buffers, verify_layout(cards_), stop_request()),
        results_(cards_) {
    // The first slot's buffer is made while the worker makes the header's, so the first chunk
    // after the header is ready about when the card has taken the zeros in its place.
    buffers.prepare_in_background(1);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const ImageReaderFactory& open_image() const { return open_image_; }
  // Whether the run stopped waiting for a card that had not ended.
  bool left_a_card_behind() const {
    std::lock_guard lock(mutex_);
    return left_a_card_behind_;
  }

  // A card's own end; a card the run already gave up on keeps what the run reported.
  void finish(std::size_t card, Status status) {
    {
      std::lock_guard lock(mutex_);
      if (!results_[card])
        results_[card] = std::move(status);
    }
    finished_.notify_all();
  }

  std::vector<Status> await(const std::vector<CardTarget>& cards,
                            const std::vector<std::shared_ptr<TransferWatch>>& watches,
                            const CancelFlag& cancel, const CardWaitLimits& limits);

 private:
  const std::size_t cards_;
  const ImageReaderFactory open_image_;

 public:
  RunLink link;
  ChunkBufferPool buffers;
  ChunkPrefetcher write;
  ChunkPrefetcher verify;

 private:
  // The write pass reads one chunk ahead of the cards, and with several cards one more, which
  // absorbs their small differences in pace. The verify pass needs no second slot for one card:
  // it reads its own range while the worker expands the image's, and lets the chunk go as soon as
  // it is compared.
  static PrefetchLayout write_layout(std::size_t cards) {
    return {cards > 1 ? 3u : 2u, cards, true};
  }
  static PrefetchLayout verify_layout(std::size_t cards) {
    return {cards > 1 ? 2u : 1u, cards, false};
  }
  StopRequest stop_request() {
    return [this] { return link.canceled(); };
  }

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<std::optional<Status>> results_;
  bool left_a_card_behind_ = false;
};

// Waits for every card's end. A card that stays inside one transfer too long is failed, and so,
// once a cancel request is some time old, is a card whose transfer has lasted as long; the run
// does not wait for them. Then the link is cut, so a card left behind no longer reaches the
// caller.
std::vector<Status> Run::await(const std::vector<CardTarget>& cards,
                               const std::vector<std::shared_ptr<TransferWatch>>& watches,
                               const CancelFlag& cancel, const CardWaitLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // However this ends, no card thread reaches the caller's objects afterwards.
  struct CutOnExit {
    RunLink& link;
    ~CutOnExit() { link.cut(); }
  } cut_on_exit{link};
  std::optional<Clock::time_point> cancel_seen;
  std::vector<Status> results;
  results.reserve(cards_);
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool past_cancel = cancel_seen && Clock::now() - *cancel_seen >= limits.after_cancel;
    bool waiting = false;
    for (std::size_t card = 0; card < cards_; ++card) {
      if (results_[card])
        continue;
      // A card outside the system reaches a cancel point within moments; only one that sits in
      // a transfer is left behind.
      const auto busy = watches[card]->busy_for();
      const bool stuck = busy && (*busy >= limits.stalled_transfer ||
                                  (past_cancel && *busy >= limits.after_cancel));
      if (stuck)
        results_[card] = fail(stopped_responding(cards[card].device_path, *busy));
      else
        waiting = true;
      left_a_card_behind_ = left_a_card_behind_ || results_[card].has_value();
    }
    if (!waiting)
      break;
    if (!cancel_seen && cancel.is_requested())
      cancel_seen = Clock::now();
    finished_.wait_for(lock, kStopPollInterval);
  }
  for (const auto& result : results_)
    results.push_back(*result);
  return results;
}

// The readers one card holds in the two passes; dropping one lets the other cards go on alone.
struct CardReaders {
  std::unique_ptr<ChunkPrefetcher::Reader> write;
  std::unique_ptr<ChunkPrefetcher::Reader> verify;
};

class Engine {
 public:
  Engine(std::uint64_t size, Run& run, std::size_t card, CardReaders readers,
         EnvironmentLookup environment, HeaderGate before_header)
      : size_(size),
        run_(run),
        card_(card),
        readers_(std::move(readers)),
        environment_(std::move(environment)),
        before_header_(std::move(before_header)) {}

  Status run(RawDisk& disk) {
    sector_ = std::max<std::uint64_t>(disk.sector_size(), 1);
    const Status status = write_and_verify(disk);
    if (!status && header_written_)
      return clear_header_after(disk, status.error());
    return status;
  }

 private:
  Status write_and_verify(RawDisk& disk) {
    if (auto written = write_pass(disk); !written)
      return written;
    readers_.write.reset();
    if (auto flushed = flush_image(disk); !flushed)
      return flushed;
    // Taken once the write pass has given its buffers back, so it reuses one of them.
    auto disk_buffer = run_.buffers.take([this] { return run_.link.canceled(); });
    if (!disk_buffer)
      return fail(disk_buffer.error());
    if (auto verified = verify_pass(disk, disk_buffer->bytes()); !verified)
      return verified;
    readers_.verify.reset();
    if (before_header_) {
      if (auto passed = before_header_(disk); !passed)
        return passed;
    }
    if (auto header = write_header(disk); !header)
      return header;
    if (auto verified = verify_header(disk, disk_buffer->bytes()); !verified)
      return verified;
    if (auto verified = verify_tail(disk, disk_buffer->bytes()); !verified)
      return verified;
    progress("verify", "Image verification completed", size_);
    return {};
  }

  // Zeros go in the header's place first; the header waits in the prefetcher until everything
  // after it has been verified.
  Status write_pass(RawDisk& disk) {
    ProgressThrottle throttle;
    std::uint64_t written = 0;
    // The worker reads the header and the first chunks while the card takes the zeros.
    readers_.write->begin();
    if (auto zeros = write_zeros(disk, std::min(size_, FLASH_CHUNK_BYTES)); !zeros)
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
      if (auto status = write_whole_sectors_first(disk, *chunk); !status)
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

  // Zeros over the card's first `length` bytes, as many as the validated image's first chunk
  // holds: an image whose real first chunk is shorter has changed, which the end of the write
  // pass reports.
  Status write_zeros(RawDisk& disk, std::uint64_t length) {
    AlignedBuffer storage;
    const auto zeros = storage.window(kZeroPieceBytes, disk.buffer_alignment());
    if (!zeros)
      return fail(AppError::io(zeros.error()));
    disk.set_position(0);
    while (disk.position() < length) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const std::uint64_t piece = std::min<std::uint64_t>(zeros->size(), length - disk.position());
      if (auto status =
              write_whole_sectors_first(disk, zeros->first(static_cast<std::size_t>(piece)));
          !status)
        return status;
    }
    return {};
  }

  // A card that failed after its header went on must not look like a finished one to the next
  // computer it is put in: the header's place is zeroed again, even after a cancel request.
  Status clear_header_after(RawDisk& disk, const AppError& failure) {
    Status cleared = [&]() -> Status {
      AlignedBuffer storage;
      const auto zeros = storage.window(kZeroPieceBytes, disk.buffer_alignment());
      if (!zeros)
        return fail(AppError::io(zeros.error()));
      disk.set_position(0);
      while (disk.position() < header().size()) {
        const std::uint64_t piece =
            std::min<std::uint64_t>(zeros->size(), header().size() - disk.position());
        if (auto status =
                write_whole_sectors_first(disk, zeros->first(static_cast<std::size_t>(piece)));
            !status)
          return status;
      }
      return disk.flush();
    }();
    if (!cleared)
      return fail(with_header_left(failure, cleared.error()));
    return fail(failure);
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
    if (is_test_switch_set(environment_, kForceVerifyFailVariable))
      return fail(AppError::verification("Forced verification failure for test."));
    const std::uint64_t header_length = header().size();
    auto card = CardReadQueue::start(disk, [this] { return run_.link.canceled(); });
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
      while (card.outstanding() > 0) {
        if (CardRead dropped = card.take(); is_canceled(dropped.status))
          return dropped;
      }
      next_offset = end;
      card.ask(read.offset, read.bytes.first(needed));
      return card.take();
    }

    static bool is_canceled(const Status& status) {
      return !status && status.error().kind() == ErrorKind::FlashCanceled;
    }
  };

  Status compare_with_card(CardPieces& pieces, std::span<const std::byte> chunk,
                           std::uint64_t position) {
    for (std::size_t done = 0; done < chunk.size();) {
      CardRead read = pieces.card.take();
      const std::size_t needed = std::min(read.bytes.size(), chunk.size() - done);
      if (!read.status && !CardPieces::is_canceled(read.status) && needed < read.bytes.size())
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
  // It starts on a sector boundary, so the card's bytes come straight into the buffer: a real
  // capacity is a whole number of sectors, so no byte before that boundary can have wrapped.
  std::uint64_t tail_start() const {
    const std::uint64_t last_chunk = size_ - std::min(size_, FLASH_CHUNK_BYTES);
    const std::uint64_t on_sector = (last_chunk + sector_ - 1) / sector_ * sector_;
    return std::max(FLASH_CHUNK_BYTES, on_sector);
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

  // Reads the image up to its tail again, with a cancel point per chunk and progress (the bytes
  // read so far) as the header step's: for a large compressed image this takes as long as
  // expanding it.
  Status locate_tail_mismatch(std::span<const std::byte> on_card, std::uint64_t start) {
    constexpr std::size_t kPieceBytes = 1024 * 1024;
    auto image = run_.open_image()();
    if (!image)
      return fail(image.error());
    std::vector<std::byte> piece(kPieceBytes);
    ProgressThrottle throttle;
    for (std::uint64_t skipped = 0; skipped < start;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const std::uint64_t step = std::min<std::uint64_t>(FLASH_CHUNK_BYTES, start - skipped);
      if (auto status = skip_image_bytes(**image, step, piece); !status)
        return status;
      skipped += step;
      if (throttle.is_due(skipped, size_))
        progress("verify", kHeaderVerifyingMessage, skipped);
    }
    for (std::uint64_t done = 0; done < on_card.size();) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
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
    // From here on a failure zeroes the header's place again, since part of it may be written.
    header_written_ = true;
    if (auto written = write_whole_sectors_first(disk, header()); !written)
      return written;
    return disk.flush();
  }

  Status verify_header(RawDisk& disk, std::span<std::byte> disk_buffer) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("verify", kHeaderVerifyingMessage, size_ - header().size());
    disk.set_position(0);
    return verify_range(disk, header(), disk_buffer, 0);
  }

  std::span<const std::byte> header() const { return run_.write.header(); }

  Status cancel_point() const { return run_.link.cancel_point(); }

  void progress(const char* phase, const char* message, std::uint64_t done) {
    run_.link.progress(card_, phase, message, done, size_);
  }

  const std::uint64_t size_;
  Run& run_;
  const std::size_t card_;
  CardReaders readers_;
  const EnvironmentLookup environment_;
  const HeaderGate before_header_;
  std::unique_ptr<Sha256> tail_hash_;
  Sha256Digest tail_digest_{};
  bool header_written_ = false;
  std::uint64_t sector_ = 1;
};

Result<RawDisk> open_disk(DeviceOpener& devices, const std::filesystem::path& device_path,
                          std::uint64_t size) {
  const auto geometry = probe_raw_disk_geometry(devices, device_path);
  if (!geometry)
    return fail(geometry.error());
  auto disk = RawDisk::open(devices, device_path, *geometry);
  if (!disk)
    return disk;
  if (auto fits = ensure_image_fits(size, disk->capacity_bytes()); !fits)
    return fail(fits.error());
  return disk;
}

// What one card's thread owns. The run is shared, so it outlives the call that started the run
// if the card has to be left behind; the engine and the disk are the thread's own.
struct CardWork {
  std::shared_ptr<Run> run;
  std::size_t card;
  RawDisk disk;
  EnvironmentLookup environment;
  std::uint64_t size;
  HeaderGate before_header;
};

void run_card(CardWork work) {
  Status status;
  try {
    // The disk is closed and the readers are gone before the card's end is told: whoever waits
    // for it may look at the device at once.
    RawDisk disk = std::move(work.disk);
    CardReaders readers{work.run->write.reader(work.card), work.run->verify.reader(work.card)};
    status = Engine(work.size, *work.run, work.card, std::move(readers),
                    std::move(work.environment), std::move(work.before_header))
                 .run(disk);
  } catch (const std::exception& error) {
    status = fail(card_thread_failure(error));
  }
  std::shared_ptr<Run> run = std::move(work.run);
  run->finish(work.card, std::move(status));
}

// The card's first steps on the calling thread: its first event, a cancel point and the disk,
// opened with its transfers watched. A card that gets no further is finished with its error.
std::optional<RawDisk> open_card(Run& run, std::size_t card, const CardTarget& target,
                                 DeviceOpener& devices, std::shared_ptr<TransferWatch> watch,
                                 std::uint64_t size) {
  run.link.progress(card, "flash", kWritingMessage, 0, size);
  if (auto canceled = run.link.cancel_point(); !canceled) {
    run.finish(card, canceled);
    return std::nullopt;
  }
  WatchingDeviceOpener watched(devices, std::move(watch));
  auto disk = open_disk(watched, target.device_path, size);
  if (!disk) {
    run.finish(card, fail(disk.error()));
    return std::nullopt;
  }
  return std::move(*disk);
}

void start_card(CardWork work) {
  const std::shared_ptr<Run> run = work.run;
  const std::size_t card = work.card;
  try {
    // Detached: the run waits for the card's result, not for its thread, which may be stuck in
    // the system; a thread that cannot be started leaves nothing behind.
    std::thread(run_card, std::move(work)).detach();
  } catch (const std::system_error& error) {
    run->finish(card, fail(thread_start_failure(error, "Cannot start the card's thread")));
  } catch (const std::bad_alloc&) {
    run->finish(card, fail(out_of_memory()));
  }
}

}  // namespace

Status write_and_verify_image(const ImageReaderFactory& open_image, std::uint64_t validated_size,
                              const std::filesystem::path& device_path,
                              const EngineServices& services) {
  return write_and_verify_images(open_image, validated_size,
                                 {{device_path, services.events, services.before_header}},
                                 services.devices, services.flash_cancel, services.environment)
      .front();
}

std::vector<Status> write_and_verify_images(const ImageReaderFactory& open_image,
                                            std::uint64_t validated_size,
                                            const std::vector<CardTarget>& cards,
                                            DeviceOpener& devices, const CancelFlag& flash_cancel,
                                            const EnvironmentLookup& environment,
                                            CardWaitLimits limits) {
  if (cards.size() > kMaxCardsPerRun) {
    return std::vector<Status>(
        cards.size(), fail(AppError::invalid_input("at most " + std::to_string(kMaxCardsPerRun) +
                                                   " SD cards can be flashed in one run")));
  }
  std::shared_ptr<Run> run;
  std::vector<std::shared_ptr<TransferWatch>> watches;
  try {
    std::vector<EventSink*> card_events;
    for (const CardTarget& card : cards) {
      card_events.push_back(&card.events);
      watches.push_back(std::make_shared<TransferWatch>());
    }
    run = std::make_shared<Run>(open_image, flash_cancel, std::move(card_events));
  } catch (const std::bad_alloc&) {
    return std::vector<Status>(cards.size(), fail(out_of_memory()));
  }
  for (std::size_t card = 0; card < cards.size(); ++card) {
    try {
      auto disk = open_card(*run, card, cards[card], devices, watches[card], validated_size);
      if (disk)
        start_card(
            {run, card, std::move(*disk), environment, validated_size, cards[card].before_header});
    } catch (const std::exception& error) {
      run->finish(card, fail(card_thread_failure(error)));
    }
  }
  std::vector<Status> results = run->await(cards, watches, flash_cancel, limits);
  // Every card thread is about to let go of the run; the run's own threads are then joined here
  // rather than on a card's thread after the caller went on.
  if (!run->left_a_card_behind()) {
    while (run.use_count() > 1)
      std::this_thread::yield();
  }
  return results;
}

}  // namespace varnok
