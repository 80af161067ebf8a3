#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/flashing/card_lifetime.h"
#include "core/flashing/card_wait.h"
#include "core/flashing/engine_threads.h"
#include "core/flashing/image_stream.h"
#include "core/flashing/run_link.h"
#include "core/flashing/test_switches.h"
#include "core/storage/block_device.h"

namespace varnok {

// The image buffer of the write pass, each buffer of the verify pass and the header verify buffer.
inline constexpr std::uint64_t FLASH_CHUNK_BYTES = 16ull * 1024 * 1024;
// The scratch buffer that skips the header at the start of the verify pass.
inline constexpr std::uint64_t SKIP_CHUNK_BYTES = 64ull * 1024;

class RawDisk;
// A last check on the open card once the image has verified and before its header is written;
// a failure ends the flash with the header area still zero.
using HeaderGate = std::function<Status(RawDisk&)>;

// What the engine reaches outside itself; the flash job passes its own.
struct EngineServices {
  // Shared, because a card thread left behind inside an opening still uses it when the system
  // returns.
  std::shared_ptr<DeviceOpener> devices;
  EventSink& events;
  const CancelFlag& flash_cancel;
  EnvironmentLookup environment;
  HeaderGate before_header = {};
  CardHolds holds = {};
  CardWaitLimits limits = {};
};

// Writes the image raw from the start of the device with its first chunk (the header) held back
// as zeros, flushes, verifies everything after the header, then writes, flushes and verifies the
// header. Until the header goes in last the card carries no partition table, and a failure or
// cancel after it went in zeroes its place again, so a card left by a failure or a cancel is never
// mistaken for a good one. `validated_size` is the expanded size the checksum pass counted; the
// device is opened here and closed before returning, unless the card is stuck in a transfer (see
// write_and_verify_images, whose rules it follows as a run of one card).
Status write_and_verify_image(const ImageReaderFactory& open_image, std::uint64_t validated_size,
                              const std::filesystem::path& device_path,
                              const EngineServices& services);

// The most cards one run writes: each card costs a thread and a chunk buffer or two.
inline constexpr std::size_t kMaxCardsPerRun = 16;

// What a card's own steps reach on the card's thread.
struct CardThread {
  CardLifetime& card;
  // The card's events; none reaches the caller once the run has returned.
  EventSink& events;
  // The flash was canceled, or the run gave up on the card.
  StopRequest stopped;
};

// A card's own steps before its disk is opened for the image (its lock, cleaning and capacity
// probe); the answer is the card's check before its header.
using CardPreparation = std::function<Result<HeaderGate>(CardThread&)>;
// A card's own steps once it holds the image, verified, and its disk is closed.
using CardCompletion = std::function<Status(CardThread&)>;

// One card of a run that writes the same image to several cards.
struct CardTarget {
  std::filesystem::path device_path;
  // The card's own progress events.
  EventSink& events;
  HeaderGate before_header = {};
  // Kept until the card's thread lets go of the card, also when that is after the run returned.
  CardHolds holds = {};
  // Hears of the card's end, with the status its result will carry, as soon as the card has
  // ended: the other cards may still run, and the call has not returned yet.
  CardFinished ended = {};
  // Run on the card's thread, under its watch, so the stall limit and a cancel cover them; they
  // may outlive the call with the card's thread, so they own what they use, and reach the
  // caller only through the CardThread they are given. A preparation's gate replaces
  // `before_header`.
  CardPreparation prepare = {};
  CardCompletion complete = {};
};

// The threads of one run, and what each may touch:
// - The caller's thread (the flash job's worker): starts the run, waits for every card's end in
//   CardEnds::await, gives up on a card stuck in a transfer, cuts the RunLink and, unless a card
//   was left behind, waits for every card thread to let go of the run, so the run's own threads
//   below are joined on it.
// - One card thread per card (CardLifetime::start, detached): the card's preparation, opening,
//   both passes, header and completion. It alone touches its disk and holds; it reaches the
//   caller only through the RunLink, which is cut before the call returns.
// - One card read thread per card during its verify pass (CardReadQueue), joined by the card's
//   thread.
// - The write pass's and the verify pass's image workers (ChunkPrefetcher), and one more for each
//   card that falls behind and reads alone; each joined by whoever destroys its prefetcher.
// - The buffer pool's preparer (ChunkBufferPool::prepare_in_background), joined by the pool.
// Every structure more than one of them touches guards its state with an annotated Mutex.
//
// Does what write_and_verify_image does for every card at once (at most kMaxCardsPerRun), one
// thread per card: each pass reads and expands the image once and every card writes or compares
// the same chunks. A card that fails is left behind with its error while the others go on; a
// card that falls behind reads the image on its own; a card stuck inside a transfer is failed
// once `limits` say so, without holding the others; a cancel request stops all. The results are
// in the order of `cards`.
//
// Each card's whole life is on its own thread: its preparation, its opening, both passes, its
// header and its completion, so a card that stalls anywhere holds only itself. The shared reading
// starts once every card has opened (or `limits.opening` has passed).
// Every card thread keeps its card (see CardLifetime): a card carries the image header only once
// it is accepted, and the call does not return while a card may carry an unaccepted one unless
// that card stopped answering, which its error then says.
//
// A card thread stuck in the system may outlive the call. It keeps what it uses alive itself
// (`devices` among them) and no longer reaches `cards`, `flash_cancel` or `environment`;
// `open_image` is copied and must own whatever it reads from.
std::vector<Status> write_and_verify_images(const ImageReaderFactory& open_image,
                                            std::uint64_t validated_size,
                                            const std::vector<CardTarget>& cards,
                                            const std::shared_ptr<DeviceOpener>& devices,
                                            const CancelFlag& flash_cancel,
                                            const EnvironmentLookup& environment,
                                            CardWaitLimits limits = {});

}  // namespace varnok
