#include "core/flashing/capacity_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>

#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/size_text.h"
#include "core/flashing/write_and_verify.h"
#include "support/fake_block_device.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::FakeDisk;
using testing::MemoryImage;
using testing::patterned_bytes;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kBlock = kProbeBlockBytes;

bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(SizeText, ReadsAsThePageShowsACardSize) {
  // The expected texts are what the page's formatting gives in an English locale.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 kB"},
      {1150, "1.2 kB"},  // rounded from the shortest digits, 1.15, not from the double below it
      {1250, "1.3 kB"},  // a half goes up
      {999'949, "999.9 kB"},
      {999'999, "1,000 kB"},  // divided before rounding
      {33'554'432, "33.6 MB"},
      {100'663'296, "100.7 MB"},
      {31'914'983'424, "31.9 GB"},
      {5'000'000'000'000'000, "5,000 TB"},
      {18'446'744'073'709'551'615ull, "18,446,744.1 TB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(format_size_text(bytes), text) << bytes;
}

TEST(ProbePositions, CoverTheCardBoundedWithoutOverlap) {
  const std::uint64_t capacities[] = {4 * kMiB,        64 * kMiB,     512 * kMiB,
                                      31'914'983'424,  1'000'000'512, 2 * kMiB * kMiB * kMiB,
                                      128 * kMiB + 512};
  for (const std::uint64_t capacity : capacities) {
    SCOPED_TRACE(capacity);
    const auto positions = plan_probe_positions(capacity, kBlock, capacity);
    ASSERT_FALSE(positions.empty());
    EXPECT_LE(positions.size(), kProbeSpreadBlocks + 2 * 64 + 1);
    EXPECT_EQ(positions.front(), 0u);
    EXPECT_EQ(positions.back(), capacity - kBlock) << "the card's last sectors";
    for (std::size_t index = 1; index < positions.size(); ++index)
      EXPECT_LE(positions[index - 1] + kBlock, positions[index]);
    const auto probed = [&](std::uint64_t position) {
      return std::binary_search(positions.begin(), positions.end(), position);
    };
    for (std::uint64_t power = kSmallestProbedWrap; power + kBlock < capacity; power *= 2) {
      EXPECT_TRUE(probed(power)) << "just past " << power;
      EXPECT_TRUE(probed(power - kBlock)) << "just before " << power;
    }
    // A grid of a power-of-two step, so every multiple of it below the card's end is probed.
    const std::uint64_t step =
        std::bit_ceil((capacity + kProbeSpreadBlocks - 1) / kProbeSpreadBlocks);
    for (std::uint64_t position = 0; position + kBlock <= capacity; position += step)
      EXPECT_TRUE(probed(position)) << "grid " << position;
  }
}

TEST(ProbePositions, BlocksAsLargeAsASectorWhereSectorsAreLarger) {
  EXPECT_EQ(probe_block_length(512), kBlock);
  EXPECT_EQ(probe_block_length(64 * kKiB), 64 * kKiB);
  EXPECT_TRUE(plan_probe_positions(kBlock - 512, kBlock, kBlock).empty());
  EXPECT_EQ(plan_probe_positions(kBlock, kBlock, kBlock), std::vector<std::uint64_t>{0});
}

TEST(KeptCapacity, EndsBelowTheLowestLostBlockAndIgnoresFailedOnes) {
  using Outcomes = std::vector<ProbeOutcome>;
  constexpr auto held = BlockState::Held;
  constexpr auto lost = BlockState::Lost;
  constexpr auto failed = BlockState::Failed;
  EXPECT_EQ(kept_capacity(Outcomes{{0, held}, {kMiB, held}}, kBlock), std::nullopt);
  EXPECT_EQ(kept_capacity(Outcomes{{0, lost}, {kMiB, held}}, kBlock), 0u);
  // A wrapping card returns the higher block right once the lower one was written over its twin.
  EXPECT_EQ(
      kept_capacity(Outcomes{{0, held}, {kMiB, held}, {2 * kMiB, lost}, {4 * kMiB, held}}, kBlock),
      kMiB + kBlock);
  // A block the card failed to write or read is no evidence of anything.
  EXPECT_EQ(kept_capacity(Outcomes{{0, held}, {kMiB, failed}, {2 * kMiB, failed}}, kBlock),
            std::nullopt);
  EXPECT_EQ(kept_capacity(Outcomes{{0, held}, {kMiB, failed}, {2 * kMiB, lost}}, kBlock), kBlock);
}

// A counterfeit card modelled as the probe and the flash meet it: every sector address wraps at
// the real size. Blocks are written highest first and read back, the image is written over
// [0, image), and the blocks past the image are read again. Caught when any read shows another
// content than the block's own.
bool wrap_is_caught(std::uint64_t capacity, std::uint64_t real, std::uint64_t image) {
  constexpr std::uint64_t kSector = 512;
  const std::vector<std::uint64_t> positions = plan_probe_positions(capacity, kBlock, image);
  std::map<std::uint64_t, std::uint64_t> stored;  // real sector -> the device offset written there
  for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
    for (std::uint64_t at = *position; at < *position + kBlock; at += kSector)
      stored[at % real] = at;
  }
  const auto holds = [&](std::uint64_t position) {
    for (std::uint64_t at = position; at < position + kBlock; at += kSector) {
      const auto found = stored.find(at % real);
      if (found == stored.end() || found->second != at)
        return false;
    }
    return true;
  };
  if (!std::all_of(positions.begin(), positions.end(), holds))
    return true;
  // The image overwrites whatever landed below its end (its header chunk as zeros).
  std::erase_if(stored, [&](const auto& entry) { return entry.first < image; });
  return !std::all_of(positions.begin(), positions.end(),
                      [&](std::uint64_t position) { return position < image || holds(position); });
}

TEST(ProbePositions, CatchWrapsOffTheGridWhenTheImageIsAsLargeAsTheGridStep) {
  constexpr std::uint64_t kGB = 1000 * 1000 * 1000;
  struct Case {
    std::uint64_t reported;
    std::uint64_t image;
  };
  const Case cases[] = {
      {4 * kMiB * 1024, 20 * kMiB},  // the 4 GiB card keeping 234,930,176 bytes, among others
      {128 * kGB, 1024 * kMiB},     {256 * kGB, 1024 * kMiB}, {512 * kGB, 1024 * kMiB},
      {1000 * kGB, 1024 * kMiB},    {32 * kGB, 20 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reported << " B card, " << c.image << " B image");
    const std::uint64_t positions = plan_probe_positions(c.reported, kBlock, c.image).size();
    EXPECT_LE(positions, kProbeSpreadBlocks + 2 * 64 + kMostBlocksAboveImage + 2);
    // Real sizes spread evenly between the image's end and the reported size, off every grid.
    std::vector<std::uint64_t> reals = {234'930'176};
    for (int index = 1; index < 200; ++index)
      reals.push_back((c.image + (c.reported - c.image) / 200 * index) / 512 * 512 + 3 * 512);
    int missed = 0;
    for (const std::uint64_t real : reals) {
      if (real > c.image && real < c.reported && !wrap_is_caught(c.reported, real, c.image))
        ++missed;
    }
    // Beyond kMostBlocksAboveImage image lengths per card, the grid above the image is coarser
    // than the image and some wraps go unseen.
    if (c.reported - c.image <= kMostBlocksAboveImage * (c.image - 2 * kBlock))
      EXPECT_EQ(missed, 0);
    else
      EXPECT_LT(missed, 200) << "most are still caught";
  }
  EXPECT_TRUE(wrap_is_caught(4 * kMiB * 1024, 234'930'176, 20 * kMiB));
}

class CapacityProbeTest : public ::testing::Test {
 protected:
  Result<CapacityProbe> probe(std::uint64_t image_size) {
    return CapacityProbe::run({"sdz", disk_.path(), image_size},
                              direct_probe_services(disk_.opener(), sink_, cancel_));
  }

  Status flash(MemoryImage& image, const HeaderGate& gate) {
    const EngineServices services{testing::borrowed(disk_.opener()), sink_, cancel_, {}, gate};
    return write_and_verify_image(image.factory(), image.content().size(), image.digests(),
                                  disk_.path(), services);
  }

  FakeDisk disk_;  // 64 MiB
  CancelFlag cancel_;
  testing::RecordingEventSink sink_;
};

std::string counterfeit_text(const std::string& kept) {
  return "Invalid input: The SD card sdz is counterfeit: it reports 67.1 MB but keeps only about " +
         kept + ". Use a genuine card.";
}

TEST_F(CapacityProbeTest, GenuineCardPassesAndKeepsTheBlocksPastTheImageForLater) {
  const Bytes old_content(kMiB + kBlock, std::byte{0xAA});
  disk_.fill(0, old_content);
  const auto result = probe(20 * kMiB);
  ASSERT_TRUE(result) << result.error().message();
  const auto& past = result->positions_past_image();
  ASSERT_FALSE(past.empty());
  EXPECT_GE(past.front(), 20 * kMiB);
  EXPECT_EQ(past.back(), 64 * kMiB - kBlock);
  // No probe block is left where the header goes; the rest keeps its content until the engine
  // writes there.
  EXPECT_TRUE(all_zero(disk_.contents(0, kBlock)));
  EXPECT_TRUE(all_zero(disk_.contents(kMiB - kBlock, 2 * kBlock)));
  EXPECT_EQ(disk_.contents(kBlock, kMiB - 2 * kBlock), Bytes(kMiB - 2 * kBlock, std::byte{0xAA}));
}

TEST_F(CapacityProbeTest, CardsKeepingLessThanTheyReportAreRefusedWithWhatTheyKeep) {
  struct Case {
    const char* name;
    std::function<void(testing::FaultPlan&)> fault;
    const char* kept;
  };
  const Case cases[] = {
      // Blocks at 32 MiB and above land on the ones at 0 and up, written after them.
      {"wraps at a power of two", [](auto& f) { f.wraps_at = 32 * kMiB; }, "33.6 MB"},
      {"wraps at a multiple of the grid", [](auto& f) { f.wraps_at = 40 * kMiB; }, "41.9 MB"},
      {"returns one wrong byte", [](auto& f) { f.corrupt_read_offset = 20 * kMiB + 100; },
       "19.9 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.faults() = {};
    disk_.fill(0, Bytes(8 * kMiB, std::byte{0xAA}));
    c.fault(disk_.faults());
    const auto result = probe(8 * kMiB);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), counterfeit_text(c.kept));
    disk_.faults() = {};
    EXPECT_TRUE(all_zero(disk_.contents(0, 8 * kMiB))) << "the header area is zero";
  }
}

// Without read-back evidence a card is a failing one, never a counterfeit: its error names where.
TEST_F(CapacityProbeTest, AnIOErrorIsAFailingCardNamedWithItsOffset) {
  using Kind = testing::Transfer::Kind;
  struct Case {
    const char* name;
    std::function<void(testing::FaultPlan&)> fault;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"its last sector fails writes",
       [](auto& f) {
         f.failing.push_back({Kind::Write, 64 * kMiB - 512, 64 * kMiB});
       },
       64 * kMiB - kBlock},
      {"writes fail at 40 to 41 MiB",
       [](auto& f) {
         f.failing.push_back({Kind::Write, 40 * kMiB, 41 * kMiB});
       },
       40 * kMiB},
      {"one unreadable block at 32 MiB",
       [](auto& f) {
         f.failing.push_back({Kind::Read, 32 * kMiB, 32 * kMiB + kBlock});
       },
       32 * kMiB},
      {"the medium ends early, writes past it fail", [](auto& f) { f.medium_ends_at = 48 * kMiB; },
       48 * kMiB - kBlock * 0 - 32768 + 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.faults() = {};
    disk_.fill(0, Bytes(8 * kMiB, std::byte{0xAA}));
    c.fault(disk_.faults());
    const auto result = probe(8 * kMiB);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << result.error().message();
    EXPECT_NE(result.error().message().find("the SD card sdz at byte " + std::to_string(c.offset)),
              std::string::npos)
        << result.error().message();
    ASSERT_NE(result.error().io_error(), nullptr);
    EXPECT_EQ(result.error().io_error()->os_code(),
              c.name[4] == 'm' ? std::optional<int>() : std::optional<int>(EIO));
    disk_.faults() = {};
    EXPECT_TRUE(all_zero(disk_.contents(0, 8 * kMiB))) << "the header area is zero";
  }
}

TEST_F(CapacityProbeTest, ATransferThatFailsOnceIsTriedAgain) {
  using Kind = testing::Transfer::Kind;
  disk_.faults().failing = {{Kind::Write, 40 * kMiB, 40 * kMiB + kBlock, 1},
                            {Kind::Read, 32 * kMiB, 32 * kMiB + kBlock, 1}};
  const auto result = probe(8 * kMiB);
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(CapacityProbeTest, OnlyAWipeThatWroteTheCardIsFollowedByTheProbe) {
  const AppError io_error = AppError::io(IoError::from_errno(EIO));
  const AppError busy = AppError::io(IoError::from_errno(EBUSY));
  struct Case {
    const char* name;
    CleanFailure cleaning;
    std::optional<std::uint64_t> wraps_at;
    std::string message;
    bool probed;
  };
  const Case cases[] = {
      {"failed wipe of a counterfeit card",
       {io_error, true},
       32 * kMiB,
       counterfeit_text("33.6 MB"),
       true},
      {"failed wipe of a genuine card", {io_error, true}, std::nullopt, io_error.message(), true},
      // A card another program holds is refused as it is, whatever it would show.
      {"refused as in use", {busy, false}, 32 * kMiB, busy.message(), false},
      {"refused otherwise",
       {AppError::invalid_input("locked"), false},
       32 * kMiB,
       "Invalid input: locked",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.clear_transfers();
    const std::size_t openings = disk_.openings().size();
    disk_.faults().wraps_at = c.wraps_at;
    const auto result = probe_cleaned_card(tl::unexpected(c.cleaning), {"sdz", disk_.path(), kMiB},
                                           direct_probe_services(disk_.opener(), sink_, cancel_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(!disk_.transfers().empty(), c.probed);
    if (!c.probed) {
      EXPECT_EQ(disk_.openings().size(), openings) << "the card is not even opened";
    }
  }
}

TEST_F(CapacityProbeTest, ReportsProgressAndStopsAtACancelBetweenBlocks) {
  const auto result = probe(20 * kMiB);
  ASSERT_TRUE(result);
  const auto events = sink_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_LE(events.size(), 51u);
  for (const auto& event : events) {
    EXPECT_EQ(event.payload["phase"], "prepare");
    EXPECT_EQ(event.payload["message"], "Checking the SD card's capacity");
  }
  EXPECT_EQ(events.back().payload["percent"], 100);

  disk_.clear_transfers();
  disk_.on_transfer([&](const testing::Transfer&) { cancel_.request(); });
  const auto canceled = probe(20 * kMiB);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), ErrorKind::FlashCanceled);
  // Past the header area, where nothing is cleared afterwards.
  const auto writes = std::count_if(
      disk_.transfers().begin(), disk_.transfers().end(), [](const testing::Transfer& t) {
        return t.kind == testing::Transfer::Kind::Write && t.offset >= 16 * kMiB;
      });
  EXPECT_EQ(writes, 1) << "one block, then the cancel";
  EXPECT_TRUE(all_zero(disk_.contents(0, 16 * kMiB))) << "no probe block where the header goes";
}

TEST_F(CapacityProbeTest, EachRunWritesItsOwnBlocks) {
  const auto first = probe(20 * kMiB);
  ASSERT_TRUE(first);
  const std::uint64_t last = first->positions_past_image().back();
  const Bytes earlier = disk_.contents(last, kBlock);
  const auto second = probe(20 * kMiB);
  ASSERT_TRUE(second);
  EXPECT_NE(disk_.contents(last, kBlock), earlier);
  // A card that kept the earlier run's block instead of this one's does not pass.
  disk_.fill(last, earlier);
  const auto geometry = probe_raw_disk_geometry(disk_.opener(), disk_.path());
  auto raw = RawDisk::open(disk_.opener(), disk_.path(), *geometry);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(second->recheck(*raw));
}

TEST_F(CapacityProbeTest, TheEngineWritesTheHeaderOnlyAfterTheBlocksPastTheImageHeld) {
  MemoryImage image(patterned_bytes(20 * kMiB));
  const auto checked = probe(image.content().size());
  ASSERT_TRUE(checked);
  const HeaderGate recheck = [&](RawDisk& disk) { return checked->recheck(disk); };
  ASSERT_TRUE(flash(image, recheck));
  EXPECT_EQ(disk_.contents(0, image.content().size()), image.content());

  // A card that answered the probe from a cache has lost a block past the image by the time the
  // image is on it.
  const std::uint64_t lost = checked->positions_past_image()[1];
  bool evicted = false;
  disk_.on_transfer([&](const testing::Transfer& transfer) {
    if (!evicted && transfer.kind == testing::Transfer::Kind::Write) {
      evicted = true;
      disk_.fill(lost, Bytes(kBlock));
    }
  });
  const auto result = flash(image, recheck);
  ASSERT_FALSE(result);
  const std::uint64_t kept = checked->positions_past_image()[0] + kBlock;
  EXPECT_EQ(result.error().message(), counterfeit_text(format_size_text(kept)));
  EXPECT_TRUE(all_zero(disk_.contents(0, 16 * kMiB))) << "the header stays off the card";
  EXPECT_EQ(disk_.contents(16 * kMiB, 4 * kMiB),
            Bytes(image.content().begin() + 16 * kMiB, image.content().end()));
}

}  // namespace
}  // namespace varnok
