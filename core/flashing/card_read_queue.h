#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "core/app/app_error.h"
#include "core/app/thread_annotations.h"
#include "core/flashing/engine_threads.h"
#include "core/storage/raw_disk.h"

namespace varnok {

// One read of the card and how it ended.
struct CardRead {
  std::uint64_t offset = 0;
  std::span<std::byte> bytes;
  Status status;
};

// Reads ranges of a card on a thread of its own, in the order they were asked for, so that the
// card is already reading the next range while the caller compares the last one. While the queue
// exists the disk belongs to its thread.
class CardReadQueue {
 public:
  // A thread that cannot be started is an Io error. `stop` is asked while a caller waits for a
  // read, so a card that stopped answering does not keep it waiting past a cancel.
  static Result<std::unique_ptr<CardReadQueue>> start(RawDisk& disk, StopRequest stop = {});
  // Lets the transfer in progress finish, drops the rest, and stops the thread.
  ~CardReadQueue();
  CardReadQueue(const CardReadQueue&) = delete;
  CardReadQueue& operator=(const CardReadQueue&) = delete;

  // Asks for bytes.size() bytes at `offset`; the caller leaves `bytes` alone until it has taken
  // this read.
  void ask(std::uint64_t offset, std::span<std::byte> bytes);
  // The oldest read asked for and not yet taken, once it has ended. Only called while one is
  // outstanding. When the stop request comes first, the read comes back canceled and stays
  // asked for; the queue is then only to be destroyed.
  CardRead take();
  // Reads asked for and not yet taken.
  std::size_t outstanding() const;

 private:
  CardReadQueue(RawDisk& disk, StopRequest stop) : disk_(disk), stop_(std::move(stop)) {}
  void run();
  Status read_one(const CardRead& read);

  RawDisk& disk_;
  const StopRequest stop_;
  mutable Mutex mutex_;
  ConditionVariable changed_;
  // Reads from the oldest not taken to the newest asked; the thread works on them in order, and
  // a read it is working on is never taken or removed.
  std::deque<CardRead> reads_ GUARDED_BY(mutex_);
  std::size_t finished_ GUARDED_BY(mutex_) = 0;  // of reads_, from the front
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace varnok
