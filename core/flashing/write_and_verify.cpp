#include "core/flashing/write_and_verify.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/app/thread_annotations.h"
#include "core/flashing/card_lifetime.h"
#include "core/flashing/card_read_queue.h"
#include "core/flashing/card_wait.h"
#include "core/flashing/chunk_buffer_pool.h"
#include "core/flashing/chunk_prefetcher.h"
#include "core/flashing/engine_threads.h"
#include "core/flashing/image_fit.h"
#include "core/flashing/let_go_count.h"
#include "core/flashing/progress_throttle.h"
#include "core/flashing/run_link.h"
#include "core/flashing/transfer_watch.h"
#include "core/flashing/verify_range.h"
#include "core/image/chunk_digests.h"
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

AppError image_changed(std::uint64_t offset) {
  return AppError::invalid_input("the image file changed during the flash: its bytes at byte " +
                                 std::to_string(offset) +
                                 " are not those its checksum was computed from");
}

// Every chunk the write pass reads must be the one the checksum pass digested. A chunk of
// another length means the image's size changed, which the write pass reports in its own words;
// either way the memo no longer offers the file's hash.
Status check_image_chunk(const ChunkDigests& digests, std::uint64_t offset,
                         std::span<const std::byte> chunk) {
  if (digests.matches(offset, chunk))
    return {};
  digests.mark_contradicted();
  if (chunk.size() != digests.chunk_length(offset))
    return {};
  return fail(image_changed(offset));
}

// Everything the threads of one run share. The run and every card thread hold it, so a card
// thread the run had to leave behind still finds its buffers, its prefetchers and its image
// reader factory when the system finally returns to it.
class Run {
 public:
  Run(const ImageReaderFactory& open_image, std::shared_ptr<const ChunkDigests> digests,
      const CancelFlag& cancel, std::vector<CardLink> card_links,
      std::vector<std::shared_ptr<const TransferWatch>> watches)
      : cards_(card_links.size()),
        open_image_(open_image),
        digests_(std::move(digests)),
        link(cancel, std::move(card_links)),
        buffers(FLASH_CHUNK_BYTES, kBufferAlignment),
        write(open_image_, buffers, write_layout(cards_), stop_request(),
              [digests = digests_](std::uint64_t offset, std::span<const std::byte> chunk) {
                return check_image_chunk(*digests, offset, chunk);
              }),
        ends_(cards_),
        watches_(std::move(watches)),
        arrived_(cards_, false) {
    // The first slot's buffer is made while the worker makes the header's, so the first chunk
    // after the header is ready about when the card has taken the zeros in its place.
    buffers.prepare_in_background(1);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  std::size_t cards() const { return cards_; }
  const ImageReaderFactory& open_image() const { return open_image_; }
  const ChunkDigests& digests() const { return *digests_; }
  bool left_a_card_behind() const { return ends_.left_a_card_behind(); }
  // A card's own end; a card the run already gave up on keeps what the run reported. A failure is
  // told before it is in place, so the run cannot have returned before its caller heard of it.
  void finish(std::size_t card, Status status) {
    if (!ends_.has_ended(card))
      link.ended(card, status);
    ends_.finish(card, std::move(status));
  }

  // A card has opened its disk, or failed to. The shared reading starts once every card has, so
  // a card that is slow to prepare or open does not count as falling behind; `stop`, the
  // `opening` limit and a card kept inside one step of its preparation for kStalledArrival keep a
  // card that hangs there from holding the others. A card that comes later reads on its own.
  void arrive(std::size_t card) {
    {
      MutexLock lock(mutex_);
      arrived_[card] = true;
    }
    changed_.notify_all();
  }
  void wait_for_every_card(std::chrono::milliseconds opening, const StopRequest& stop) {
    const auto deadline = std::chrono::steady_clock::now() + opening;
    MutexLock lock(mutex_);
    while (!every_card_arrived()) {
      if (stop() || std::chrono::steady_clock::now() >= deadline)
        return;
      changed_.wait_for(lock, kStopPollInterval);
    }
  }
  std::vector<Status> await(const std::vector<CardTarget>& targets,
                            const std::vector<std::shared_ptr<CardLifetime>>& cards,
                            const CancelFlag& cancel, const CardWaitLimits& limits);

 private:
  const std::size_t cards_;
  const ImageReaderFactory open_image_;
  const std::shared_ptr<const ChunkDigests> digests_;

 public:
  RunLink link;
  ChunkBufferPool buffers;
  // Only the write pass reads the image: the verify pass holds each card to the digests.
  ChunkPrefetcher write;

 private:
  // The write pass reads one chunk ahead of the cards, and with several cards one more, which
  // absorbs their small differences in pace.
  static PrefetchLayout write_layout(std::size_t cards) {
    return {cards > 1 ? 3u : 2u, cards, true};
  }
  StopRequest stop_request() {
    return [this] { return link.canceled(); };
  }

  // A card inside one step of its preparation (its cleaning, one probe transfer) this long is not
  // waited for: a sound card takes well under it.
  static constexpr std::chrono::seconds kStalledArrival{1};

  bool every_card_arrived() const REQUIRES(mutex_) {
    for (std::size_t card = 0; card < cards_; ++card) {
      if (arrived_[card])
        continue;
      const auto busy = watches_[card]->busy_for();
      if (!busy || *busy < kStalledArrival)
        return false;
    }
    return true;
  }

  CardEnds ends_;
  const std::vector<std::shared_ptr<const TransferWatch>> watches_;
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::vector<bool> arrived_ GUARDED_BY(mutex_);
};

// Waits for every card's end (see CardEnds::await); a card given up no longer holds the others'
// start. Then the link is cut, so a card left behind no longer reaches the caller.
std::vector<Status> Run::await(const std::vector<CardTarget>& targets,
                               const std::vector<std::shared_ptr<CardLifetime>>& cards,
                               const CancelFlag& cancel, const CardWaitLimits& limits) {
  // No card thread reaches the caller's objects afterwards.
  const CutOnExit cut(link);
  std::vector<std::filesystem::path> device_paths;
  for (const CardTarget& target : targets)
    device_paths.push_back(target.device_path);
  return ends_.await(device_paths, cards, cancel, limits,
                     [this](std::size_t card, const AppError& error) {
                       arrive(card);
                       link.ended(card, fail(error));
                     });
}

// The reader one card holds in the write pass; dropping it lets the other cards go on alone.
struct CardReaders {
  std::unique_ptr<ChunkPrefetcher::Reader> write;
};

class Engine {
 public:
  Engine(std::uint64_t size, Run& run, std::size_t index, CardLifetime& card, CardReaders readers,
         EnvironmentLookup environment, HeaderGate before_header)
      : size_(size),
        run_(run),
        index_(index),
        card_(card),
        readers_(std::move(readers)),
        environment_(std::move(environment)),
        before_header_(std::move(before_header)) {}

  // A failure after the header went on leaves it to the card's lifetime to clear it.
  Status run(RawDisk& disk) {
    sector_ = std::max<std::uint64_t>(disk.sector_size(), 1);
    return write_and_verify(disk);
  }

 private:
  Status write_and_verify(RawDisk& disk) {
    if (auto written = write_pass(disk); !written)
      return written;
    readers_.write.reset();
    if (auto flushed = flush_image(disk); !flushed)
      return flushed;
    // Taken once the write pass has given its buffers back, so it reuses one of them.
    auto disk_buffer = run_.buffers.take(stop_request());
    if (!disk_buffer)
      return fail(disk_buffer.error());
    if (auto verified = verify_pass(disk, disk_buffer->bytes()); !verified)
      return verified;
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
    card_.accept();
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
      if (auto status = write_whole_sectors_first(disk, *chunk, stop_request()); !status)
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

  Status flush_image(RawDisk& disk) {
    progress("flush", "Flushing written image to SD card", size_);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    return disk.flush();
  }

  // The card's bytes are read on a thread of their own, half a buffer ahead, while the last half
  // read is hashed: each chunk from the card must have the digest the checksum pass took of the
  // image's chunk, so the image is not read, nor expanded, again. Progress counts the chunks that
  // matched.
  Status verify_pass(RawDisk& disk, std::span<std::byte> disk_buffer) {
    progress("verify", kVerifyingMessage, 0);
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    if (is_test_switch_set(environment_, kForceVerifyFailVariable))
      return fail(AppError::verification("Forced verification failure for test."));
    const std::uint64_t header_length = header().size();
    auto card = CardReadQueue::start(disk, stop_request());
    if (!card)
      return fail(card.error());
    CardPieces pieces{**card, disk_buffer, header_length, size_};
    pieces.ask_next();
    pieces.ask_next();
    tail_hash_ = make_sha256();
    ProgressThrottle throttle;
    // The header is one whole chunk whenever anything follows it, so the chunks after it start
    // where the digests' do, and the card's halves of a chunk never straddle two.
    std::uint64_t chunk_start = header_length;
    std::unique_ptr<Sha256> chunk_hash = make_sha256();
    for (std::uint64_t position = header_length; position < size_;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const CardRead read = pieces.card.take();
      if (!read.status)
        return read.status;
      chunk_hash->update(read.bytes);
      hash_tail_part(read.bytes, position);
      position += read.bytes.size();
      pieces.ask_next();
      if (position - chunk_start < digests().chunk_length(chunk_start))
        continue;
      if (!digests().matches(chunk_start, chunk_hash->finish()))
        return locate_card_mismatch(pieces, chunk_start, position - chunk_start);
      chunk_hash = make_sha256();
      chunk_start = position;
      if (throttle.is_due(position - header_length, size_))
        progress("verify", kVerifyingMessage, position - header_length);
    }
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

    // Reads `length` bytes at `offset` into the start of the buffer, once the reads asked for
    // before have ended; nothing is asked after it.
    CardRead read_alone(std::uint64_t offset, std::uint64_t length) {
      while (card.outstanding() > 0) {
        if (CardRead dropped = card.take(); is_canceled(dropped.status))
          return dropped;
      }
      next_offset = end;
      card.ask(offset, buffer.first(static_cast<std::size_t>(length)));
      return card.take();
    }

    static bool is_canceled(const Status& status) {
      return !status && status.error().kind() == ErrorKind::FlashCanceled;
    }
  };

  // A chunk of the card differs from the image's. Its halves have gone on to other reads, so the
  // chunk is read again, whole, to be compared with the image's.
  Status locate_card_mismatch(CardPieces& pieces, std::uint64_t start, std::uint64_t length) {
    const CardRead again = pieces.read_alone(start, length);
    if (!again.status)
      return again.status;
    return locate_mismatch(again.bytes, start, kVerifyingMessage);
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
    if (auto read = read_written_range(disk, on_card, stop_request()); !read)
      return read;
    auto hash = make_sha256();
    hash->update(on_card);
    if (hash->finish() == tail_digest_)
      return {};
    return locate_mismatch(on_card, start, kHeaderVerifyingMessage);
  }

  // Names the first byte of `on_card`, the card's bytes from `start`, that differs from the
  // image. The image's chunks that hold them are read again, and each must still have its digest:
  // one that has not tells that the image changed, not the card. There is a cancel point per
  // chunk, and progress under `message` (the bytes passed so far): for a large compressed image
  // reaching the chunks takes as long as expanding it.
  Status locate_mismatch(std::span<const std::byte> on_card, std::uint64_t start,
                         const char* message) {
    const std::uint64_t first_chunk = start / FLASH_CHUNK_BYTES * FLASH_CHUNK_BYTES;
    auto image = run_.open_image()();
    if (!image)
      return fail(image.error());
    auto buffer = run_.buffers.take(stop_request());
    if (!buffer)
      return fail(buffer.error());
    const std::span<std::byte> chunk = buffer->bytes();
    ProgressThrottle throttle;
    for (std::uint64_t skipped = 0; skipped < first_chunk;) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const std::uint64_t step = std::min<std::uint64_t>(FLASH_CHUNK_BYTES, first_chunk - skipped);
      if (auto status = skip_image_bytes(**image, step, chunk); !status)
        return status;
      skipped += step;
      if (throttle.is_due(skipped, size_))
        progress("verify", message, skipped);
    }
    const std::uint64_t end = start + on_card.size();
    for (std::uint64_t offset = first_chunk; offset < end; offset += FLASH_CHUNK_BYTES) {
      if (auto canceled = cancel_point(); !canceled)
        return canceled;
      const auto count = read_full(**image, chunk);
      if (!count)
        return fail(count.error());
      const std::span<const std::byte> image_chunk = chunk.first(*count);
      if (!digests().matches(offset, image_chunk)) {
        digests().mark_contradicted();
        return fail(image_changed(offset));
      }
      const std::uint64_t from = std::max(offset, start);
      const std::uint64_t to = std::min(offset + image_chunk.size(), end);
      if (auto same = compare_written_range(image_chunk.subspan(from - offset, to - from),
                                            on_card.subspan(from - start, to - from), from);
          !same)
        return same;
    }
    // The card gave other bytes when read again than when the digest was taken of them.
    return fail(AppError::verification(
        "the SD card read back different bytes each time from byte " + std::to_string(start)));
  }

  Status write_header(RawDisk& disk) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("flush", "Writing and flushing the image header", size_);
    disk.set_position(0);
    // From here on a failure zeroes the header's place again, since part of it may be written.
    card_.header_going_on(header().size());
    if (auto written = write_whole_sectors_first(disk, header(), stop_request()); !written)
      return written;
    return disk.flush();
  }

  Status verify_header(RawDisk& disk, std::span<std::byte> disk_buffer) {
    if (auto canceled = cancel_point(); !canceled)
      return canceled;
    progress("verify", kHeaderVerifyingMessage, size_ - header().size());
    disk.set_position(0);
    return verify_range(disk, header(), disk_buffer, 0, stop_request());
  }

  std::span<const std::byte> header() const { return run_.write.header(); }
  const ChunkDigests& digests() const { return run_.digests(); }

  // The flash was canceled, or the run gave up on this card.
  bool stopped() const { return run_.link.canceled() || card_.given_up(); }
  StopRequest stop_request() const {
    return [this] { return stopped(); };
  }
  Status cancel_point() const {
    if (stopped())
      return fail(AppError::flash_canceled());
    return {};
  }

  void progress(const char* phase, const char* message, std::uint64_t done) {
    run_.link.progress(index_, phase, message, done, size_);
  }

  const std::uint64_t size_;
  Run& run_;
  const std::size_t index_;
  CardLifetime& card_;
  CardReaders readers_;
  const EnvironmentLookup environment_;
  const HeaderGate before_header_;
  std::unique_ptr<Sha256> tail_hash_;
  Sha256Digest tail_digest_{};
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

// What one card's thread works with. The run and the opener are shared, so they outlive the
// call that started the run if the card has to be left behind.
struct CardWork {
  std::shared_ptr<Run> run;
  std::shared_ptr<DeviceOpener> devices;
  std::size_t index;
  std::filesystem::path device_path;
  EnvironmentLookup environment;
  std::uint64_t size;
  HeaderGate before_header;
  CardWaitLimits limits;
  CardPreparation prepare;
  CardCompletion complete;
};

// A card's own events, through the run's link.
class LinkedCardEvents final : public EventSink {
 public:
  LinkedCardEvents(RunLink& link, std::size_t card) : link_(link), card_(card) {}
  void emit(std::string_view event, std::string payload_json) noexcept override {
    try {
      link_.emit(card_, event, std::move(payload_json));
    } catch (...) {
      // Best effort, as every event.
    }
  }
  void flash_progress(const FlashProgressEvent& event,
                      std::optional<EventCard> card) noexcept override {
    try {
      link_.flash_progress(card_, event, card);
    } catch (...) {
      // Best effort, as every event.
    }
  }

 private:
  RunLink& link_;
  const std::size_t card_;
};

// On the card's own thread, side by side with the other cards: its preparation, its first event,
// a cancel point and its disk, opened with every step watched, so that an opening that hangs is
// covered by the stall limit and by cancel like any transfer; then both passes and, once the card
// is accepted and closed, its completion. A card that cannot open leaves the shared reading before
// it starts.
Status run_card(const CardWork& work, CardLifetime& card) {
  Run& run = *work.run;
  CardReaders readers{run.write.reader(work.index)};
  LinkedCardEvents events(run.link, work.index);
  CardThread thread{card, events, [&] { return run.link.canceled() || card.given_up(); }};
  HeaderGate before_header = work.before_header;
  auto opened = [&]() -> Result<RawDisk> {
    if (work.prepare) {
      Result<HeaderGate> gate = work.prepare(thread);
      if (!gate)
        return fail(gate.error());
      before_header = std::move(*gate);
    }
    run.link.progress(work.index, "flash", kWritingMessage, 0, work.size);
    if (thread.stopped())
      return fail(AppError::flash_canceled());
    WatchingDeviceOpener watched(*work.devices, card.watch());
    return open_disk(watched, work.device_path, work.size);
  }();
  if (!opened) {
    readers = {};
    run.arrive(work.index);
    return fail(opened.error());
  }
  RawDisk& disk = card.keep_disk(std::move(*opened));
  run.arrive(work.index);
  run.wait_for_every_card(work.limits.opening, thread.stopped);
  Status written = Engine(work.size, run, work.index, card, std::move(readers), work.environment,
                          std::move(before_header))
                       .run(disk);
  if (!written || !work.complete)
    return written;
  card.close_disk();
  return work.complete(thread);
}

}  // namespace

Status write_and_verify_image(const ImageReaderFactory& open_image, std::uint64_t validated_size,
                              const std::shared_ptr<const ChunkDigests>& digests,
                              const std::filesystem::path& device_path,
                              const EngineServices& services) {
  return write_and_verify_images(
             open_image, validated_size, digests,
             {{device_path, services.events, services.before_header, services.holds}},
             services.devices, services.flash_cancel, services.environment, services.limits)
      .front();
}

std::vector<Status> write_and_verify_images(
    const ImageReaderFactory& open_image, std::uint64_t validated_size,
    const std::shared_ptr<const ChunkDigests>& digests, const std::vector<CardTarget>& cards,
    const std::shared_ptr<DeviceOpener>& devices, const CancelFlag& flash_cancel,
    const EnvironmentLookup& environment, CardWaitLimits limits) {
  if (cards.size() > kMaxCardsPerRun) {
    return std::vector<Status>(
        cards.size(), fail(AppError::invalid_input("at most " + std::to_string(kMaxCardsPerRun) +
                                                   " SD cards can be flashed in one run")));
  }
  // Without the digests of the size that was validated, nothing could hold the cards to the
  // image's name.
  if (!digests || digests->image_size() != validated_size) {
    return std::vector<Status>(
        cards.size(),
        fail(AppError::invalid_input("the image's chunk digests do not describe its size")));
  }
  std::shared_ptr<Run> run;
  std::vector<std::shared_ptr<CardLifetime>> lifetimes;
  try {
    std::vector<CardLink> card_links;
    std::vector<std::shared_ptr<const TransferWatch>> watches;
    for (const CardTarget& card : cards) {
      card_links.push_back({&card.events, &card.ended});
      lifetimes.push_back(std::make_shared<CardLifetime>(card.holds));
      watches.push_back(lifetimes.back()->watch());
    }
    run = std::make_shared<Run>(open_image, digests, flash_cancel, std::move(card_links),
                                std::move(watches));
  } catch (const std::bad_alloc&) {
    return std::vector<Status>(cards.size(), fail(out_of_memory()));
  }
  // Counts the card threads that have let go of the run, each right after telling its end.
  const auto let_go = std::make_shared<LetGoCount>(cards.size());
  for (std::size_t index = 0; index < cards.size(); ++index) {
    try {
      const CardTarget& target = cards[index];
      auto work = std::make_shared<CardWork>(
          CardWork{run, devices, index, target.device_path, environment, validated_size,
                   target.before_header, limits, target.prepare, target.complete});
      CardLifetime::start(
          lifetimes[index], [work](CardLifetime& card) { return run_card(*work, card); },
          [run, index, let_go](Status status) mutable {
            run->arrive(index);
            run->finish(index, std::move(status));
            run.reset();
            let_go->count_down();
          });
    } catch (const std::bad_alloc&) {
      run->arrive(index);
      run->finish(index, fail(out_of_memory()));
      let_go->count_down();
    }
  }
  std::vector<Status> results = run->await(cards, lifetimes, flash_cancel, limits);
  // Every card thread is about to let go of the run; the run's own threads are then joined here
  // rather than on a card's thread after the caller went on.
  if (!run->left_a_card_behind())
    let_go->wait();
  return results;
}

}  // namespace varnok
