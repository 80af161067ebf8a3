/*
 * Checks a prefetcher that reads an image on a worker thread and hands its chunks, in order, to
 * one or more readers through pooled buffers. The pool's buffer size sets the chunk size; the
 * options give the slots, the number of readers and whether the first chunk is held back as a
 * header. A chunk stays with its reader until that reader's next call to next() and occupies a
 * slot meanwhile, which the tests on waiting, leaving and falling behind turn on. An empty chunk
 * marks the end of the image.
 */
#include "core/flashing/chunk_prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/memory_image_reader.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::MemoryImage;
using testing::patterned_bytes;
using testing::ReaderBehaviour;

// Copies the bytes out, since a span only points into a buffer that may be filled again. Spans
// also have no == of their own.
Bytes copy(std::span<const std::byte> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

TEST(ChunkPrefetcherTest, DeliversFullChunksInOrderThenStaysAtTheEnd) {
  MemoryImage image(patterned_bytes(10), ReaderBehaviour{3, std::nullopt});
  ChunkBufferPool buffers(4, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 1, false});
  auto reader = prefetcher.reader(0);
  Bytes seen;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    const auto chunk = reader->next();
    ASSERT_TRUE(chunk);
    sizes.push_back(chunk->size());
    seen.insert(seen.end(), chunk->begin(), chunk->end());
  }
  // The 10 bytes split into 4 + 4 + 2, and further calls at the end keep returning empty chunks,
  // not errors.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 0, 0}));
  EXPECT_TRUE(seen == image.content());
}

TEST(ChunkPrefetcherTest, AReadErrorArrivesInItsTurnAndStays) {
  // Reading fails at byte 50, inside the second 40-byte chunk (bytes 40 to 79), so the first chunk
  // still arrives whole.
  MemoryImage image(patterned_bytes(100), ReaderBehaviour{SIZE_MAX, 50});
  ChunkBufferPool buffers(40, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 1, false});
  auto reader = prefetcher.reader(0);
  EXPECT_EQ(reader->next()->size(), 40u);
  // The second call must repeat the error; an empty chunk there would pass for the end of a
  // complete image.
  for (int i = 0; i < 2; ++i) {
    const auto failed = reader->next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "I/O error: corrupt deflate stream");
  }
}

TEST(ChunkPrefetcherTest, SkipsLeadingBytesInPiecesBeforeTheFirstChunk) {
  MemoryImage image(patterned_bytes(23), ReaderBehaviour{2, std::nullopt});
  ChunkBufferPool buffers(8, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {1, 1, false});
  auto reader = prefetcher.reader(0);
  // The 13 bytes to skip exceed one 8-byte buffer, so a single fill cannot drop them. The first
  // chunk then holds bytes 13 to 20, and 2 of the 23 remain for the next.
  reader->begin({13, 3});
  const auto first = reader->next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(copy(*first) == Bytes(image.content().begin() + 13, image.content().begin() + 21));
  EXPECT_EQ(reader->next()->size(), 2u);
  EXPECT_EQ(reader->next()->size(), 0u);

  ChunkBufferPool past_the_end_buffers(8, 64);
  ChunkPrefetcher past_the_end(image.factory(), past_the_end_buffers, {1, 1, false});
  auto late = past_the_end.reader(0);
  // Skipping 24 bytes of a 23-byte image runs out before the first chunk. That must be an error,
  // as an empty chunk would look like a normal end.
  late->begin({24, 5});
  const auto failed = late->next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Verification failed: read ended before expected verification range");
}

TEST(ChunkPrefetcherTest, HoldsBackTheHeaderAndStartsAtTheSecondChunk) {
  struct Case {
    std::size_t image_bytes;
    std::vector<std::size_t> chunks;  // as handed out, up to the end
  };
  // With 8-byte chunks, 20 bytes give an 8-byte header, then 8, 4 and the end. An image no longer
  // than the header leaves nothing to hand out, so its reader meets the end at once.
  const Case cases[] = {{20, {8, 4, 0}}, {8, {0}}, {5, {0}}, {0, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image_bytes);
    MemoryImage image(patterned_bytes(c.image_bytes));
    ChunkBufferPool buffers(8, 64);
    ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 1, true});
    auto reader = prefetcher.reader(0);
    Bytes seen;
    std::vector<std::size_t> sizes;
    // An error ends the loop too, but then sizes lacks its final 0 and the comparison below fails.
    for (auto chunk = reader->next(); chunk; chunk = reader->next()) {
      sizes.push_back(chunk->size());
      seen.insert(seen.end(), chunk->begin(), chunk->end());
      if (chunk->empty())
        break;
    }
    EXPECT_EQ(sizes, c.chunks);
    const std::size_t header = std::min<std::size_t>(8, c.image_bytes);
    EXPECT_TRUE(copy(prefetcher.header()) ==
                Bytes(image.content().begin(), image.content().begin() + header));
    EXPECT_TRUE(seen == Bytes(image.content().begin() + header, image.content().end()));
    EXPECT_TRUE(is_aligned_address(prefetcher.header().data(), 64));
  }
}

// The verify pass runs in the memory the write pass used: once reading is over and the last
// reader has gone, the slots' buffers are back in the pool, and the header is still held.
TEST(ChunkPrefetcherTest, GivesItsBuffersBackWhenReadingIsOverAndItsReadersHaveGone) {
  MemoryImage image(patterned_bytes(100));
  ChunkBufferPool buffers(10, 64);
  ChunkPrefetcher first(image.factory(), buffers, {2, 1, true});
  auto reader = first.reader(0);
  while (reader->next().value().size() > 0) {
  }
  reader.reset();
  EXPECT_EQ(buffers.allocated(), 2u);
  std::vector<ChunkBufferPool::Lease> taken;
  for (int i = 0; i < 2; ++i)
    taken.push_back(std::move(buffers.take().value()));
  EXPECT_EQ(buffers.allocated(), 2u) << "the two slots' buffers are reused";
  EXPECT_TRUE(copy(first.header()) == Bytes(image.content().begin(), image.content().begin() + 10));
  // Both buffers go back first, or the second prefetcher would need a third and the last count
  // would fail.
  taken.clear();

  ChunkPrefetcher second(image.factory(), buffers, {1, 1, false});
  auto again = second.reader(0);
  Bytes seen;
  for (auto chunk = again->next(); chunk && !chunk->empty(); chunk = again->next())
    seen.insert(seen.end(), chunk->begin(), chunk->end());
  EXPECT_TRUE(seen == image.content());
  EXPECT_EQ(buffers.allocated(), 2u);
}

// Every reader sees every chunk of one reading of the image, the worker never runs further ahead
// of the slowest reader than its slots allow, and a reader that leaves holds nobody back.
TEST(ChunkPrefetcherTest, FeedsSeveralReadersFromOneReading) {
  MemoryImage image(patterned_bytes(100), ReaderBehaviour{7, std::nullopt});
  ChunkBufferPool buffers(10, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 3, false});
  auto fast = prefetcher.reader(0);
  auto slow = prefetcher.reader(1);
  auto leaving = prefetcher.reader(2);
  ASSERT_TRUE(leaving->next());
  // Appends up to the given number of chunks to seen and returns with the last one still held by
  // the reader. A count of -1 moves away from 0, so it reads to the end.
  const auto take = [](ChunkPrefetcher::Reader& reader, Bytes& seen, int chunks) {
    for (auto chunk = reader.next(); chunk && !chunk->empty(); chunk = reader.next()) {
      seen.insert(seen.end(), chunk->begin(), chunk->end());
      if (--chunks == 0)
        return;
    }
  };
  Bytes fast_seen, slow_seen;
  take(*fast, fast_seen, 2);
  take(*slow, slow_seen, 1);
  // Gives a worker that ignored the slow reader time to read on. Slow still holds the first chunk
  // and fast the second, which fill both slots, so the total must stay at 2 x 10 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(image.bytes_read(), 20u) << "a third chunk needs the slot the slow reader holds";
  leaving.reset();
  // Each reader on its own thread, as each card has.
  std::thread fast_thread([&] { take(*fast, fast_seen, -1); });
  take(*slow, slow_seen, -1);
  fast_thread.join();
  EXPECT_TRUE(slow_seen == image.content());
  EXPECT_TRUE(fast_seen == image.content());
  EXPECT_EQ(image.openings(), 1);
  EXPECT_EQ(image.bytes_read(), 100u);
}

// A reader that keeps its chunk (a card inside a long write) does not hold the others: once one
// of them has waited for it a moment, it leaves the shared reading, keeps its chunk intact, and
// later reads the rest of the image by itself from where it was.
TEST(ChunkPrefetcherTest, AReaderThatFallsBehindReadsTheRestOnItsOwn) {
  MemoryImage image(patterned_bytes(100), ReaderBehaviour{7, std::nullopt});
  ChunkBufferPool buffers(10, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 2, true});
  auto fast = prefetcher.reader(0);
  auto slow = prefetcher.reader(1);
  const auto held = slow->next();
  ASSERT_TRUE(held);
  auto fast_run = std::async(std::launch::async, [&] {
    Bytes seen;
    for (auto chunk = fast->next(); chunk && !chunk->empty(); chunk = fast->next())
      seen.insert(seen.end(), chunk->begin(), chunk->end());
    return seen;
  });
  // Bounds the wait so that a failure does not hang the test: dropping the slow reader frees its
  // chunk, and the fast one can finish before get() below.
  if (fast_run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the fast reader waits for the slow one";
    slow.reset();
  }
  const Bytes after_header(image.content().begin() + 10, image.content().end());
  EXPECT_TRUE(fast_run.get() == after_header);
  // This has to stop the test on failure: after the fallback above, slow is empty and must not be
  // used below.
  ASSERT_EQ(prefetcher.readers_alone(), 1u);
  // The held chunk is copied only now, after the other reader has gone through the whole image, so
  // a slot reused under it would show as wrong bytes.
  Bytes slow_seen = copy(*held);
  for (auto chunk = slow->next(); chunk && !chunk->empty(); chunk = slow->next())
    slow_seen.insert(slow_seen.end(), chunk->begin(), chunk->end());
  EXPECT_TRUE(slow_seen == after_header);
  EXPECT_EQ(image.openings(), 2);
}

TEST(ChunkPrefetcherTest, AWaitingReaderWakesOnTheStopRequest) {
  std::promise<void> let_open;
  std::shared_future<void> opened = let_open.get_future().share();
  MemoryImage image(patterned_bytes(100));
  // The open blocks until let_open is fulfilled, so the reader waits for a chunk that cannot come
  // yet.
  image.on_open([opened](int) { opened.wait(); });
  std::atomic<bool> stop{false};
  ChunkBufferPool buffers(10, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 1, false},
                             [&stop] { return stop.load(); });
  auto reader = prefetcher.reader(0);
  auto waiting = std::async(std::launch::async, [&] { return reader->next(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Setting the flag notifies nobody; the waiting reader has to consult the stop function by
  // itself.
  stop = true;
  const bool woke = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the assertion: a future from std::async waits for its task when destroyed, so
  // returning with the open still blocked could hang the test.
  let_open.set_value();
  ASSERT_TRUE(woke) << "the reader still waits for the image";
  const auto chunk = waiting.get();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), ErrorKind::FlashCanceled);
}

TEST(ChunkPrefetcherTest, StopsReadingWhenItsLastReaderIsDropped) {
  MemoryImage image(patterned_bytes(100'000));
  ChunkBufferPool buffers(10, 64);
  ChunkPrefetcher prefetcher(image.factory(), buffers, {2, 1, false});
  auto reader = prefetcher.reader(0);
  ASSERT_TRUE(reader->next());
  reader.reset();
  // The worker closes the image when it stops; a worker that went on would keep it open or read
  // the whole image for nobody.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (image.open_readers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(image.open_readers(), 0);
  // 40 bytes are four 10-byte chunks: room for what the slots take in before the drop is noticed,
  // far below the 100,000 of a full reading.
  EXPECT_LE(image.bytes_read(), 40u);
}

}  // namespace
}  // namespace varnok
