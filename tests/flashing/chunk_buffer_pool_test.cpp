/*
 * Checks that a pool of aligned, fixed-size buffers hands a returned buffer out again before
 * making a new one, and that buffers prepared in the background serve the first takers. A lease
 * gives its buffer back when it is destroyed, so the block in the first test decides when the
 * buffer is free.
 */
#include "core/flashing/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnok {
namespace {

TEST(ChunkBufferPoolTest, ABufferGivenBackIsTheNextOneTaken) {
  ChunkBufferPool pool(1000, 256);
  std::byte* first = nullptr;
  {
    auto lease = pool.take();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->bytes().size(), 1000u);
    EXPECT_TRUE(is_aligned_address(lease->bytes().data(), 256));
    first = lease->bytes().data();
    lease->bytes()[0] = std::byte{7};
    // Moving a lease hands the buffer on once; the moved-from lease gives nothing back.
    ChunkBufferPool::Lease moved = std::move(*lease);
    EXPECT_FALSE(*lease);
  }
  auto again = pool.take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes().data(), first);
  EXPECT_EQ(again->bytes()[0], std::byte{7}) << "bytes are whatever the last user left";
  // The first buffer is still leased to again, so the pool has to make another.
  auto second = pool.take();
  ASSERT_TRUE(second);
  EXPECT_NE(second->bytes().data(), first);
  EXPECT_EQ(pool.allocated(), 2u);
}

TEST(ChunkBufferPoolTest, TakersWaitForPreparedBuffersInsteadOfMakingMore) {
  ChunkBufferPool pool(4096, 64);
  pool.prepare_in_background(2);
  std::vector<ChunkBufferPool::Lease> leases;
  for (int i = 0; i < 2; ++i)
    leases.push_back(std::move(pool.take().value()));
  EXPECT_EQ(pool.allocated(), 2u);
  // Both prepared buffers are out, so this take makes the third.
  leases.push_back(std::move(pool.take().value()));
  EXPECT_EQ(pool.allocated(), 3u);
  for (const auto& lease : leases)
    EXPECT_EQ(lease.bytes().size(), 4096u);
}

}  // namespace
}  // namespace varnok
