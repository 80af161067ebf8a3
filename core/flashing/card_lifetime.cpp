#include "core/flashing/card_lifetime.h"

#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/flashing/engine_threads.h"
#include "core/flashing/verify_range.h"
#include "core/storage/aligned_buffer.h"

namespace varnok {
namespace {

// The zeros that clear a header go in pieces of this size.
constexpr std::size_t kClearingPieceBytes = 1024 * 1024;

// An exception on a card's thread ends that card's flash, never the process.
AppError card_thread_failure(const std::exception& error) {
  return exception_failure(error, "image buffers", "flashing failed");
}

Status run_guarded(const CardLifetime::Work& work, CardLifetime& card) {
  try {
    return work(card);
  } catch (const std::exception& error) {
    return fail(card_thread_failure(error));
  }
}

}  // namespace

AppError with_header_left(const AppError& failure, const std::optional<AppError>& clearing) {
  return failure.with_note(clearing ? "; the image header could not be cleared from the card: " +
                                          clearing->message()
                                    : "; the image header may still be on the card");
}

void CardLifetime::start(const std::shared_ptr<CardLifetime>& card, Work work, Ended ended) {
  const auto body = [card, work = std::move(work), ended]() mutable {
    Status status = card->end_work(run_guarded(work, *card));
    // The card's end is told last: whoever hears it may take the card at once.
    work = nullptr;
    card->let_go();
    ended(std::move(status));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    card->let_go();
    ended(fail(thread_start_failure(error, "Cannot start the card's thread")));
  } catch (const std::bad_alloc&) {
    card->let_go();
    ended(fail(out_of_memory_for("image buffers")));
  }
}

RawDisk& CardLifetime::keep_disk(RawDisk disk) {
  return disk_.emplace(std::move(disk));
}

void CardLifetime::close_disk() {
  disk_.reset();
}

void CardLifetime::keep(std::shared_ptr<const void> hold) {
  holds_.push_back(std::move(hold));
}

void CardLifetime::header_going_on(std::uint64_t length) {
  header_length_ = length;
  header_.store(HeaderState::OnCard);
}

void CardLifetime::accept() {
  header_.store(HeaderState::Accepted);
}

Status CardLifetime::end_work(Status status) {
  if (status || header_.load() != HeaderState::OnCard || !disk_)
    return status;
  try {
    return clear_header(status.error());
  } catch (const std::exception& error) {
    return fail(with_header_left(status.error(), card_thread_failure(error)));
  }
}

// The card must not look like a finished one to the next computer it is put in: the header's
// place is zeroed again, even after a cancel request and on a card the run gave up on.
Status CardLifetime::clear_header(const AppError& failure) {
  RawDisk& disk = *disk_;
  const Status cleared = [&]() -> Status {
    AlignedBuffer storage;
    const auto zeros = storage.window(kClearingPieceBytes, disk.buffer_alignment());
    if (!zeros)
      return fail(AppError::io(zeros.error()));
    disk.set_position(0);
    while (disk.position() < header_length_) {
      const std::uint64_t piece =
          std::min<std::uint64_t>(zeros->size(), header_length_ - disk.position());
      if (auto status =
              write_whole_sectors_first(disk, zeros->first(static_cast<std::size_t>(piece)));
          !status)
        return status;
    }
    return disk.flush();
  }();
  if (!cleared)
    return fail(with_header_left(failure, cleared.error()));
  header_.store(HeaderState::Cleared);
  return fail(failure);
}

void CardLifetime::let_go() {
  disk_.reset();
  while (!holds_.empty())
    holds_.pop_back();
}

}  // namespace varnok
