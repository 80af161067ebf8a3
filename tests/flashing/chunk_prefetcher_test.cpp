#include "core/flashing/chunk_prefetcher.h"

#include <gtest/gtest.h>

#include "support/memory_image_reader.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::MemoryImageReader;
using testing::patterned_bytes;
using testing::ReaderBehaviour;

TEST(ChunkPrefetcherTest, DeliversFullChunksInOrderThenStaysAtTheEnd) {
  const auto image = std::make_shared<const Bytes>(patterned_bytes(10));
  auto chunks = ChunkPrefetcher::start(
      std::make_unique<MemoryImageReader>(image, ReaderBehaviour{3, std::nullopt}), 4, 64);
  ASSERT_TRUE(chunks);
  Bytes seen;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    const auto chunk = (*chunks)->next();
    ASSERT_TRUE(chunk);
    sizes.push_back(chunk->size());
    seen.insert(seen.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 0, 0}));
  EXPECT_TRUE(seen == *image);
}

TEST(ChunkPrefetcherTest, AReadErrorArrivesInItsTurnAndStays) {
  const auto image = std::make_shared<const Bytes>(patterned_bytes(100));
  auto chunks = ChunkPrefetcher::start(
      std::make_unique<MemoryImageReader>(image, ReaderBehaviour{SIZE_MAX, 50}), 40, 64);
  ASSERT_TRUE(chunks);
  EXPECT_EQ((*chunks)->next()->size(), 40u);
  for (int i = 0; i < 2; ++i) {
    const auto failed = (*chunks)->next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "I/O error: corrupt deflate stream");
  }
}

TEST(ChunkPrefetcherTest, SkipsLeadingBytesInPiecesBeforeTheFirstChunk) {
  const auto image = std::make_shared<const Bytes>(patterned_bytes(23));
  auto chunks = ChunkPrefetcher::start(
      std::make_unique<MemoryImageReader>(image, ReaderBehaviour{2, std::nullopt}), 8, 64, {13, 3});
  ASSERT_TRUE(chunks);
  const auto first = (*chunks)->next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(Bytes(first->begin(), first->end()) ==
              Bytes(image->begin() + 13, image->begin() + 21));
  EXPECT_EQ((*chunks)->next()->size(), 2u);
  EXPECT_EQ((*chunks)->next()->size(), 0u);

  auto past_the_end = ChunkPrefetcher::start(
      std::make_unique<MemoryImageReader>(image, ReaderBehaviour{}), 8, 64, {24, 5});
  ASSERT_TRUE(past_the_end);
  const auto failed = (*past_the_end)->next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Verification failed: read ended before expected verification range");
}

TEST(ChunkPrefetcherTest, StopsWhenDroppedHalfWay) {
  const auto image = std::make_shared<const Bytes>(patterned_bytes(1000));
  auto chunks =
      ChunkPrefetcher::start(std::make_unique<MemoryImageReader>(image, ReaderBehaviour{}), 10, 64);
  ASSERT_TRUE(chunks);
  ASSERT_TRUE((*chunks)->next());
  chunks->reset();  // must join the worker, which is waiting for a free buffer
}

}  // namespace
}  // namespace varnok
