#include "core/flashing/chunk_prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/memory_image_reader.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::MemoryImage;
using testing::patterned_bytes;
using testing::ReaderBehaviour;

Bytes copy(std::span<const std::byte> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

TEST(ChunkPrefetcherTest, DeliversFullChunksInOrderThenStaysAtTheEnd) {
  MemoryImage image(patterned_bytes(10), ReaderBehaviour{3, std::nullopt});
  ChunkPrefetcher prefetcher(image.factory(), {4, 64, 2, 1, false});
  auto reader = prefetcher.reader(0);
  Bytes seen;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    const auto chunk = reader->next();
    ASSERT_TRUE(chunk);
    sizes.push_back(chunk->size());
    seen.insert(seen.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 0, 0}));
  EXPECT_TRUE(seen == image.content());
}

TEST(ChunkPrefetcherTest, AReadErrorArrivesInItsTurnAndStays) {
  MemoryImage image(patterned_bytes(100), ReaderBehaviour{SIZE_MAX, 50});
  ChunkPrefetcher prefetcher(image.factory(), {40, 64, 2, 1, false});
  auto reader = prefetcher.reader(0);
  EXPECT_EQ(reader->next()->size(), 40u);
  for (int i = 0; i < 2; ++i) {
    const auto failed = reader->next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "I/O error: corrupt deflate stream");
  }
}

TEST(ChunkPrefetcherTest, SkipsLeadingBytesInPiecesBeforeTheFirstChunk) {
  MemoryImage image(patterned_bytes(23), ReaderBehaviour{2, std::nullopt});
  ChunkPrefetcher prefetcher(image.factory(), {8, 64, 1, 1, false});
  auto reader = prefetcher.reader(0);
  reader->begin({13, 3});
  const auto first = reader->next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(copy(*first) == Bytes(image.content().begin() + 13, image.content().begin() + 21));
  EXPECT_EQ(reader->next()->size(), 2u);
  EXPECT_EQ(reader->next()->size(), 0u);

  ChunkPrefetcher past_the_end(image.factory(), {8, 64, 1, 1, false});
  auto late = past_the_end.reader(0);
  late->begin({24, 5});
  const auto failed = late->next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Verification failed: read ended before expected verification range");
}

TEST(ChunkPrefetcherTest, HoldsBackTheHeaderAndHandsOutZerosInItsPlace) {
  MemoryImage image(patterned_bytes(20));
  ChunkPrefetcher prefetcher(image.factory(), {8, 64, 2, 1, true});
  auto reader = prefetcher.reader(0);
  const auto first = reader->next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(copy(*first) == Bytes(8));
  EXPECT_TRUE(prefetcher.header() == Bytes(image.content().begin(), image.content().begin() + 8));
  EXPECT_TRUE(copy(*reader->next()) ==
              Bytes(image.content().begin() + 8, image.content().begin() + 16));
}

// Every reader sees every chunk of one reading of the image, the worker never runs further ahead
// of the slowest reader than its slots allow, and a reader that leaves holds nobody back.
TEST(ChunkPrefetcherTest, FeedsSeveralReadersFromOneReading) {
  MemoryImage image(patterned_bytes(100), ReaderBehaviour{7, std::nullopt});
  ChunkPrefetcher prefetcher(image.factory(), {10, 64, 2, 3, false});
  auto fast = prefetcher.reader(0);
  auto slow = prefetcher.reader(1);
  auto leaving = prefetcher.reader(2);
  ASSERT_TRUE(leaving->next());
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

TEST(ChunkPrefetcherTest, StopsReadingWhenItsLastReaderIsDropped) {
  MemoryImage image(patterned_bytes(100'000));
  ChunkPrefetcher prefetcher(image.factory(), {10, 64, 2, 1, false});
  auto reader = prefetcher.reader(0);
  ASSERT_TRUE(reader->next());
  reader.reset();
  // The worker closes the image when it stops; a worker that went on would keep it open or read
  // the whole image for nobody.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (image.open_readers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(image.open_readers(), 0);
  EXPECT_LE(image.bytes_read(), 40u);
}

}  // namespace
}  // namespace varnok
