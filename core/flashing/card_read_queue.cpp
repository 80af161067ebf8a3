#include "core/flashing/card_read_queue.h"

#include <system_error>

#include "core/flashing/verify_range.h"

namespace varnok {

Result<std::unique_ptr<CardReadQueue>> CardReadQueue::start(RawDisk& disk) {
  std::unique_ptr<CardReadQueue> queue(new CardReadQueue(disk));
  try {
    queue->thread_ = std::thread([raw = queue.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(AppError::io(IoError::from_os(error.code().value(), IoKind::Other,
                                              "Cannot start the card's reading thread")));
  }
  return queue;
}

CardReadQueue::~CardReadQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void CardReadQueue::ask(std::uint64_t offset, std::span<std::byte> bytes) {
  {
    std::lock_guard lock(mutex_);
    reads_.push_back({offset, bytes, {}});
  }
  changed_.notify_all();
}

CardRead CardReadQueue::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_ > 0; });
  CardRead read = std::move(reads_.front());
  reads_.pop_front();
  --finished_;
  return read;
}

std::size_t CardReadQueue::outstanding() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

void CardReadQueue::run() {
  for (;;) {
    CardRead* read = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || finished_ < reads_.size(); });
      if (stopping_)
        return;
      // Appending to a deque leaves its elements where they are, and this one is not taken
      // before it is finished.
      read = &reads_[finished_];
    }
    disk_.set_position(read->offset);
    Status status = read_written_range(disk_, read->bytes);
    {
      std::lock_guard lock(mutex_);
      read->status = std::move(status);
      ++finished_;
    }
    changed_.notify_all();
  }
}

}  // namespace varnok
