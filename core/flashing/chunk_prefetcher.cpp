#include "core/flashing/chunk_prefetcher.h"

#include <algorithm>
#include <system_error>

#include "core/flashing/image_stream.h"

namespace varnok {

Result<std::unique_ptr<ChunkPrefetcher>> ChunkPrefetcher::start(std::unique_ptr<ImageReader> reader,
                                                                std::uint64_t chunk_size,
                                                                std::uint64_t alignment,
                                                                LeadingSkip skip) {
  std::unique_ptr<ChunkPrefetcher> prefetcher(new ChunkPrefetcher(std::move(reader), skip));
  for (Slot& slot : prefetcher->slots_) {
    auto buffer = slot.storage.window(chunk_size, alignment);
    if (!buffer)
      return fail(AppError::io(buffer.error()));
    slot.buffer = *buffer;
  }
  try {
    prefetcher->worker_ = std::thread([p = prefetcher.get()] { p->fill_slots(); });
  } catch (const std::system_error& error) {
    return fail(AppError::io(IoError::from_os(error.code().value(), IoKind::Other,
                                              "Cannot start the image reading thread")));
  }
  return prefetcher;
}

ChunkPrefetcher::~ChunkPrefetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable())
    worker_.join();
}

bool ChunkPrefetcher::skip_leading_bytes() {
  if (skip_.bytes == 0)
    return true;
  // The first slot is free until it is published, so it serves as the scratch space.
  Slot& first = slots_[0];
  const std::size_t piece = std::min<std::size_t>(skip_.piece_bytes, first.buffer.size());
  const Status skipped = skip_image_bytes(*reader_, skip_.bytes, first.buffer.first(piece));
  if (skipped)
    return true;
  publish(first, fail(skipped.error()));
  return false;
}

void ChunkPrefetcher::publish(Slot& slot, Result<std::size_t> count) {
  {
    std::lock_guard lock(mutex_);
    slot.count = count ? *count : 0;
    slot.error = count ? std::nullopt : std::optional(count.error());
    slot.state = SlotState::Filled;
  }
  changed_.notify_all();
}

void ChunkPrefetcher::fill_slots() {
  if (!skip_leading_bytes())
    return;
  for (std::size_t index = 0;; index = 1 - index) {
    Slot& slot = slots_[index];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || slot.state == SlotState::Free; });
      if (stopping_)
        return;
    }
    // The slot is free, so only this thread touches it until it is marked filled.
    auto count = read_full(*reader_, slot.buffer);
    const bool last = !count || *count == 0;
    publish(slot, std::move(count));
    if (last)
      return;
  }
}

Result<std::span<std::byte>> ChunkPrefetcher::next() {
  std::unique_lock lock(mutex_);
  if (held_slot_) {
    slots_[*held_slot_].state = SlotState::Free;
    held_slot_.reset();
    changed_.notify_all();
  }
  Slot& slot = slots_[next_slot_];
  changed_.wait(lock, [&] { return slot.state == SlotState::Filled; });
  // The end and a failure stay where they are, so asking again gives the same answer.
  if (slot.error)
    return fail(*slot.error);
  if (slot.count == 0)
    return std::span<std::byte>();
  slot.state = SlotState::InUse;
  held_slot_ = next_slot_;
  next_slot_ = 1 - next_slot_;
  return slot.buffer.first(slot.count);
}

}  // namespace varnok
