/*
 * Checks the percentage arithmetic, the cancel flag through a request and a clear, and the event
 * that reports flashing progress, which is read back from a recording sink.
 */
#include "core/app/progress.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/app/flash_progress.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

TEST(ProgressTest, PercentRoundsHalvesUpAndClamps) {
  struct Case {
    std::uint64_t done, total;
    std::uint32_t percent;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 1/200 is 0.5 and gives 1; 199/200 is 99.5 and gives 100. A zero total gives 0 instead of
  // dividing, and 5/4 is held at 100. The kMax cases would overflow 64 bits if the count were
  // simply multiplied by 100.
  const Case cases[] = {{0, 0, 0},         {5, 0, 0},           {1, 3, 33},  {2, 3, 67},
                        {1, 200, 1},       {199, 200, 100},     {5, 4, 100}, {0, 7, 0},
                        {kMax, kMax, 100}, {kMax / 2, kMax, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
  }
}

TEST(ProgressTest, CancelPointFailsOnlyWhileRequested) {
  CancelFlag flag;
  EXPECT_TRUE(check_flash_canceled(flag));
  flag.request();
  const Status canceled = check_flash_canceled(flag);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "Flashing canceled by user.");
  flag.clear();
  EXPECT_TRUE(check_flash_canceled(flag));
}

TEST(ProgressTest, FlashProgressEventCarriesPercent) {
  testing::RecordingEventSink sink;
  // The caller passes only the counts; the percent of 1 comes from rounding 0.5 up.
  emit_flash_progress(sink, "flash", "Writing image", 1, 200);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "flash-progress");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"phase":"flash","message":"Writing image","bytesWritten":1,"totalBytes":200,"percent":1})");
}

}  // namespace
}  // namespace varnok
