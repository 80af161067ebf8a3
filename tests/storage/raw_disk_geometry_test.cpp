/*
 * Checks the arithmetic behind aligned disk access without opening a device: widening a byte range
 * to whole sectors, handing out aligned memory, and turning a device's measurements into a sector
 * size, a buffer alignment and a capacity. The three parts are tested apart from each other, with
 * plain values in and out and no shared state.
 */
#include <gtest/gtest.h>

#include "core/storage/aligned_buffer.h"
#include "core/storage/aligned_span.h"
#include "core/storage/disk_geometry.h"

namespace varnok {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A span holds the aligned start, the bytes to skip, the useful bytes and the length to transfer.
// Position 5000 with 4096-byte sectors starts at 4096 and skips 904; 904 + 10000 = 10904 rounds up
// to three sectors, 12288. The transfer stops at 16 MiB in these cases, so a 40 MiB request gets
// its first 16 MiB and the caller has to plan again for the rest.
TEST(RawDiskGeometryTest, PlanCoversTheRequestWithWholeSectors) {
  struct Case {
    std::uint64_t sector, position, requested;
    AlignedSpan span;
  };
  const Case cases[] = {
      {512, 0, 16 * kMiB, {0, 0, 16 * kMiB, 16 * kMiB}},
      {512, 100, 16 * kMiB, {0, 100, 16 * kMiB - 100, 16 * kMiB}},
      {512, 16 * kMiB, 100, {16 * kMiB, 0, 100, 512}},
      {512, 1000, 1, {512, 488, 1, 512}},
      {4096, 5000, 10000, {4096, 904, 10000, 12288}},
      {4096, 0, 40 * kMiB, {0, 0, 16 * kMiB, 16 * kMiB}},
      {4096, 4095, 2, {0, 4095, 2, 8192}},
      {16 * kMiB, 16 * kMiB + 1, 16 * kMiB, {16 * kMiB, 1, 16 * kMiB - 1, 16 * kMiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_aligned_span(c.sector, c.position, c.requested), c.span)
        << c.sector << " " << c.position << " " << c.requested;
  }
}

// The 0x5a marker in the first byte must survive growth and realignment. The checks read the
// newest window each time, because either step may move the memory and leave an older window
// behind.
TEST(RawDiskGeometryTest, BufferWindowIsAlignedAndOnlyGrows) {
  for (const std::uint64_t alignment : {512ull, 4096ull, 1ull * kMiB}) {
    AlignedBuffer buffer;
    auto small = buffer.window(512, alignment);
    ASSERT_TRUE(small);
    EXPECT_TRUE(is_aligned_address(small->data(), alignment));
    EXPECT_EQ(buffer.allocated_bytes(), 512u);
    (*small)[0] = std::byte{0x5a};

    auto large = buffer.window(8192, alignment);
    ASSERT_TRUE(large);
    EXPECT_TRUE(is_aligned_address(large->data(), alignment));
    EXPECT_EQ(buffer.allocated_bytes(), 8192u);
    EXPECT_EQ(large->front(), std::byte{0x5a}) << "bytes of earlier use are kept";
    EXPECT_EQ(large->back(), std::byte{0}) << "grown bytes are zero";

    ASSERT_TRUE(buffer.window(512, alignment));
    EXPECT_EQ(buffer.allocated_bytes(), 8192u) << "never shrinks";

    // A stricter alignment moves the bytes rather than handing out a misaligned window.
    auto stricter = buffer.window(512, 4 * kMiB);
    ASSERT_TRUE(stricter);
    EXPECT_TRUE(is_aligned_address(stricter->data(), 4 * kMiB));
    EXPECT_EQ(stricter->front(), std::byte{0x5a});
  }
}

// A case without a geometry expects a refusal, with error as the text after "I/O error: ". When a
// geometry is given, error and kind are ignored.
struct GeometryCase {
  const char* name;
  DeviceMeasurements measured;
  std::optional<RawDiskGeometry> geometry;
  const char* error = "";
  IoKind kind = IoKind::InvalidData;
};

// The alignment is the larger of the physical sector and the mask's alignment. If the physical
// sector is missing or 0, at least 4096 is used, or the logical sector if that is larger, as with
// 8192. Only when both values are missing is the result Unsupported rather than InvalidData.
TEST(RawDiskGeometryTest, MeasurementsDecideAlignmentAndAreValidated) {
  // One billion is exactly 1,953,125 sectors of 512 bytes, so the rounding leaves it unchanged. It
  // is no multiple of 8192, so the case with that sector size rounds again, to 999,997,440.
  constexpr std::int64_t kCard = 1'000'000'000 / 512 * 512;
  const char* unsupported = "Unsupported raw disk sector geometry";
  const GeometryCase cases[] = {
      {"physical sector wins over a smaller mask", {512, kCard, 4096, 512}, {{512, 4096, kCard}}},
      {"mask larger than the physical sector", {512, kCard, 512, 8192}, {{512, 8192, kCard}}},
      {"physical sector without mask", {512, kCard, 4096, std::nullopt}, {{512, 4096, kCard}}},
      {"no physical sector: at least 4096", {512, kCard, std::nullopt, 1}, {{512, 4096, kCard}}},
      {"physical sector 0 counts as unknown", {512, kCard, 0, 512}, {{512, 4096, kCard}}},
      {"no physical sector, large logical",
       {8192, kCard / 8192 * 8192, std::nullopt, 1},
       {{8192, 8192, kCard / 8192 * 8192}}},
      {"nothing known about alignment",
       {512, kCard, std::nullopt, std::nullopt},
       std::nullopt,
       "Cannot determine the raw disk's required buffer alignment",
       IoKind::Unsupported},
      {"alignment below the sector", {4096, kCard, 512, 512}, std::nullopt, unsupported},
      {"capacity not whole sectors", {512, 1'000'000'001, 4096, 512}, std::nullopt, unsupported},
      {"negative length", {512, -1, 4096, 512}, std::nullopt, "Invalid raw disk capacity"},
      {"zero capacity", {512, 0, 4096, 512}, std::nullopt, unsupported},
      {"zero sector", {0, kCard, 4096, 512}, std::nullopt, unsupported},
      {"sector not a power of two", {768, 768 * 1000, 4096, 512}, std::nullopt, unsupported},
      {"alignment not a power of two", {512, kCard, 4096, 6000}, std::nullopt, unsupported},
      {"alignment above 16 MiB", {512, kCard, 4096, 32 * kMiB}, std::nullopt, unsupported},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto geometry = geometry_from_measurements(c.measured);
    if (c.geometry) {
      ASSERT_TRUE(geometry) << geometry.error().message();
      EXPECT_EQ(*geometry, *c.geometry);
      continue;
    }
    ASSERT_FALSE(geometry);
    EXPECT_EQ(geometry.error().message(), std::string("I/O error: ") + c.error);
    ASSERT_NE(geometry.error().io_error(), nullptr);
    EXPECT_EQ(geometry.error().io_error()->kind(), c.kind);
  }
}

}  // namespace
}  // namespace varnok
