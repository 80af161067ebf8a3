#include "core/flashing/card_read_queue.h"

#include <exception>
#include <system_error>

#include "core/flashing/verify_range.h"

namespace varnok {

Result<std::unique_ptr<CardReadQueue>> CardReadQueue::start(RawDisk& disk, StopRequest stop) {
  try {
    std::unique_ptr<CardReadQueue> queue(new CardReadQueue(disk, std::move(stop)));
    queue->thread_ = std::thread([raw = queue.get()] { raw->run(); });
    return queue;
  } catch (const std::system_error& error) {
    return fail(thread_start_failure(error, "Cannot start the card's reading thread"));
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_for("the card's reads"));
  }
}

CardReadQueue::~CardReadQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void CardReadQueue::ask(std::uint64_t offset, std::span<std::byte> bytes) {
  {
    MutexLock lock(mutex_);
    reads_.push_back({offset, bytes, {}});
  }
  changed_.notify_all();
}

CardRead CardReadQueue::take() {
  MutexLock lock(mutex_);
  while (finished_ == 0) {
    if (stop_ && stop_())
      return {reads_.front().offset, reads_.front().bytes, fail(AppError::flash_canceled())};
    changed_.wait_for(lock, kStopPollInterval);
  }
  CardRead read = std::move(reads_.front());
  reads_.pop_front();
  --finished_;
  return read;
}

std::size_t CardReadQueue::outstanding() const {
  MutexLock lock(mutex_);
  return reads_.size();
}

void CardReadQueue::run() {
  for (;;) {
    CardRead* read = nullptr;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && finished_ >= reads_.size())
        changed_.wait(lock);
      if (stopping_)
        return;
      // Appending to a deque leaves its elements where they are, and this one is not taken
      // before it is finished.
      read = &reads_[finished_];
    }
    Status status = read_one(*read);
    {
      MutexLock lock(mutex_);
      read->status = std::move(status);
      ++finished_;
    }
    changed_.notify_all();
  }
}

// An exception ends only this read, as its error: the card's other reads and the caller go on.
Status CardReadQueue::read_one(const CardRead& read) {
  try {
    disk_.set_position(read.offset);
    // The queue's end and a stop request end a read between its transfers, so neither waits for
    // more than one.
    return read_written_range(disk_, read.bytes, [this] {
      {
        MutexLock lock(mutex_);
        if (stopping_)
          return true;
      }
      return stop_ && stop_();
    });
  } catch (const std::exception& error) {
    return fail(exception_failure(error, "the card's reads", "reading the card failed"));
  }
}

}  // namespace varnok
