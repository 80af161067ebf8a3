/*
 * Covers picking the FAT partition by its probed file system type, and repeating such a search
 * while it fails with invalid input. The retry takes the search and the pause as callables, so the
 * test scripts the answers and records the pauses without waiting.
 */
#include "platform/linux/linux_fat_partition.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

using std::chrono::milliseconds;

TEST(LinuxFatPartitionTest, PicksTheOneFatPartition) {
  const ProbedPartition fat{1, 1048576, 268435456, "vfat"};
  const ProbedPartition ext4{2, 269484032, 1073741824, "ext4"};
  const ProbedPartition exfat{3, 0, 1, "exfat"};
  const ProbedPartition unknown{4, 0, 1, ""};
  const ProbedPartition second_fat{5, 0, 1, "vfat"};

  // The result is the partition's own number, not its position: fat stands second here and gives
  // 1. Neither "exfat" nor an empty type counts as FAT.
  EXPECT_EQ(single_fat_partition({ext4, fat, exfat, unknown}), 1u);
  EXPECT_EQ(single_fat_partition({ext4, second_fat}), 5u);
  const std::vector<std::pair<std::vector<ProbedPartition>, std::string>> failures = {
      {{}, "Invalid input: no FAT partition found on flashed disk"},
      {{ext4, exfat, unknown}, "Invalid input: no FAT partition found on flashed disk"},
      {{fat, ext4, second_fat}, "Invalid input: multiple FAT partitions found on flashed disk"},
  };
  for (const auto& [partitions, message] : failures) {
    const Result<std::uint32_t> picked = single_fat_partition(partitions);
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error().message(), message);
  }
}

struct RetryCase {
  std::vector<Result<std::uint32_t>> answers;  // the last one repeats
  Result<std::uint32_t> expected;
  int attempts;
};

TEST(LinuxFatPartitionTest, RetriesOnlyInvalidInputTenTimes) {
  const auto none = fail(AppError::invalid_input("no FAT partition found on flashed disk"));
  const auto many = fail(AppError::invalid_input("multiple FAT partitions found on flashed disk"));
  const auto io = fail(AppError::io(IoError::from_errno(5)));
  const std::vector<RetryCase> cases = {
      {{1u}, 1u, 1}, {{none, none, 1u}, 1u, 3}, {{many}, many, 10},
      {{io}, io, 1}, {{none, io}, io, 2},
  };
  for (const RetryCase& c : cases) {
    int attempts = 0;
    std::vector<milliseconds> pauses;
    const Result<std::uint32_t> result = retry_fat_search(
        [&]() {
          // Clamping to the last index lets the single entry of {many} answer all ten calls. The
          // list must not be empty, or size() - 1 would wrap around.
          const std::size_t index = std::min<std::size_t>(attempts, c.answers.size() - 1);
          ++attempts;
          return c.answers[index];
        },
        [&](milliseconds pause) { pauses.push_back(pause); });
    EXPECT_EQ(attempts, c.attempts);
    // Pauses fall only between attempts: ten attempts give nine of 500 ms, a first answer that
    // ends the search gives none.
    EXPECT_EQ(pauses, std::vector<milliseconds>(c.attempts - 1, milliseconds(500)));
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result)
      EXPECT_EQ(*result, *c.expected);
    else
      EXPECT_EQ(result.error().message(), c.expected.error().message());
  }
}

}  // namespace
}  // namespace varnok
