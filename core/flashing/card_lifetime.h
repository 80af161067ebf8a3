#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/app/app_error.h"
#include "core/flashing/transfer_watch.h"
#include "core/storage/raw_disk.h"

namespace varnok {

// Whatever must last while anything of ours may still write a card: the backend's exclusive hold
// on it, the claim that keeps a second flash of it out.
using CardHolds = std::vector<std::shared_ptr<const void>>;

// Where the image header stands on a card.
enum class HeaderState {
  Zero,      // not written: zeros stand in its place
  OnCard,    // written, or being written, and the card not yet accepted
  Accepted,  // written and verified along with every other byte: the card is flashed
  Cleared,   // zeroed again after the flash failed
};

// One card of a run, from the start of its thread to the moment that thread lets go of it; the
// run and the thread share it. Three rules meet here:
// - Whoever may still write the card keeps it: the open disk, the card's holds and the claims on
//   it go with the card's thread, however long the system keeps that thread in a transfer, never
//   with a run that stopped waiting for it.
// - A card that is not accepted carries no header: whether the work failed, was canceled or
//   threw, the header's place is zeroed again before the card's end is told.
// - A card the run gave up on gets nothing more but that clearing.
class CardLifetime {
 public:
  // The card's work: it opens the card into keep_disk() and writes and verifies it.
  using Work = std::function<Status(CardLifetime&)>;
  using Ended = std::function<void(Status)>;

  explicit CardLifetime(CardHolds holds) : holds_(std::move(holds)) {}
  CardLifetime(const CardLifetime&) = delete;
  CardLifetime& operator=(const CardLifetime&) = delete;

  // Runs `work` on a thread of its own, which nobody waits for: the system may keep it inside a
  // transfer for good. When the work has ended (an exception is its error) and the header rule
  // has been kept, the disk is closed and the holds are dropped; then `ended` hears how the card
  // ended. A thread that cannot be started ends the card at once, the same way.
  static void start(const std::shared_ptr<CardLifetime>& card, Work work, Ended ended);

  // The card's transfers, timed; the card's devices are opened through it.
  const std::shared_ptr<TransferWatch>& watch() const { return watch_; }

  // The disk the work opened; it stays open until the header rule has been kept.
  RawDisk& keep_disk(RawDisk disk);
  // Closes the disk of an accepted card, whose header rule is kept, so the system may read its
  // partitions again while the card's thread goes on.
  void close_disk();
  // One more thing the card's thread keeps until it lets go of the card. Only the card's thread
  // calls it.
  void keep(std::shared_ptr<const void> hold);

  // Called before the first byte of the header (`length` bytes) goes on the card.
  void header_going_on(std::uint64_t length);
  // The card holds the image, verified.
  void accept();
  HeaderState header() const { return header_.load(); }

  // The run stopped waiting for the card: its work stops at its next cancel point.
  void give_up() { given_up_.store(true); }
  bool given_up() const { return given_up_.load(); }

 private:
  Status end_work(Status status);
  Status clear_header(const AppError& failure);
  void let_go();

  const std::shared_ptr<TransferWatch> watch_ = std::make_shared<TransferWatch>();
  std::atomic<HeaderState> header_{HeaderState::Zero};
  std::atomic<bool> given_up_{false};
  std::uint64_t header_length_ = 0;
  // Touched only by the card's thread, or by start() when there is none. The holds are let go
  // of in the reverse order of their taking: the backend's hold on the card before its lock
  // across processes, and the caller's claim last.
  std::optional<RawDisk> disk_;
  CardHolds holds_;
};

// A failure, with the note that the card may still carry the image's header because `clearing`
// failed, or, without `clearing`, because the card stopped answering before it could be cleared.
AppError with_header_left(const AppError& failure, const std::optional<AppError>& clearing);

}  // namespace varnok
