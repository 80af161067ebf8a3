/*
 * Tests the check that tells whether an SD card keeps as much as it reports, from its arithmetic
 * up to its use by the flashing engine. The first tests feed plain values to the size text, the
 * position plan and the verdict. Then CapacityProbe::run writes and reads simulated cards, and the
 * probe it returns is used again: recheck() reads the blocks past the image once the image is on
 * the card. The later tests share a fixture with one 64 MiB fake disk, whose faults and contents
 * carry over between the probes of a test, so their loops reset what they depend on.
 */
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
#include "support/simulated_card.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::FakeDisk;
using testing::MemoryImage;
using testing::patterned_bytes;

// Sizes here are binary while the messages show decimal units: 64 * kMiB is 67,108,864 bytes and
// reads "67.1 MB".
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kBlock = kProbeBlockBytes;

// An empty range counts as zero too, so a caller has to ask for a length above zero to prove
// anything.
bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// TB is the largest unit, so the last two rows gain digits instead of moving to a further one. A
// fraction of zero is dropped, as in "1 kB".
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

TEST(ProbePositions, StayWithinTheBudgetAboveTheFillerAndSayWhetherTheyCoverTheCard) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t image;
    bool covers;
  };
  // The last capacity is 2^61 bytes, which still fits in 64 bits: the block budget has to hold
  // however far apart the blocks must then lie.
  const Case cases[] = {
      {64 * kMiB, 8 * kMiB, true},
      {512 * kMiB, 20 * kMiB, true},
      {256 * kMiB, 200 * kMiB, true},
      {128 * kMiB + 512, 128 * kMiB, true},
      // The grid is one filler length apart, the filler at least kLeastFillerBytes: beyond the
      // budget's reach on large cards, whatever the image.
      {512 * kMiB, 400 * kMiB, false},
      {31'914'983'424, 20 * kMiB, false},
      {31'914'983'424, 1024 * kMiB, false},
      {2 * kMiB * kMiB * kMiB, 20 * kMiB, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " B card, " << c.image << " B image");
    const ProbePlan plan = plan_probe(c.capacity, kBlock, c.image);
    ASSERT_FALSE(plan.positions.empty());
    EXPECT_LE(plan.positions.size(), kProbeBlockBudget);
    EXPECT_EQ(plan.covers_card, c.covers);
    // The division rounds down to a block boundary. A card 10.5 blocks long gives 9.5, so block 9,
    // the last one that fits whole; the half block behind it gets no probe.
    EXPECT_EQ(plan.positions.back(), (c.capacity - kBlock) / kBlock * kBlock)
        << "the card's last block";
    // With the 8 MiB image the filler may begin at 8 MiB; the images of the other rows are larger
    // than 16 MiB and leave it at 16 MiB.
    EXPECT_EQ(plan.filler_begin, std::min(c.image, 16 * kMiB)) << "the header area is left alone";
    // The image is written after the filler and counts towards kCacheFlushBytes, so the filler
    // owes just the rest, though no less than kLeastFillerBytes. The inner min keeps the unsigned
    // subtraction from wrapping under a large image. Half the card bounds the demand: with 64 MiB
    // and an 8 MiB image, no more than 32 - 8 = 24 MiB is asked for.
    EXPECT_GE(plan.filler_end - plan.filler_begin,
              std::min(std::max(kCacheFlushBytes - std::min(c.image, kCacheFlushBytes),
                                kLeastFillerBytes),
                       c.capacity / 2 - plan.filler_begin));
    // The filler is written after the blocks, so a block below its end would be overwritten and
    // look lost on a genuine card. Comparing each block's start with the end of the one before
    // also proves that the positions ascend.
    for (std::size_t index = 0; index < plan.positions.size(); ++index) {
      EXPECT_GE(plan.positions[index], plan.filler_end);
      if (index > 0) {
        EXPECT_LE(plan.positions[index - 1] + kBlock, plan.positions[index]);
      }
    }
  }
}

// A card 512 bytes short of one block has no position at all, while one exactly a block long is
// probed at 0, even though the image would cover it.
TEST(ProbePositions, BlocksAsLargeAsASectorWhereSectorsAreLarger) {
  EXPECT_EQ(probe_block_length(512), kBlock);
  EXPECT_EQ(probe_block_length(64 * kKiB), 64 * kKiB);
  EXPECT_TRUE(plan_probe_positions(kBlock - 512, kBlock, kBlock).empty());
  EXPECT_EQ(plan_probe_positions(kBlock, kBlock, kBlock), std::vector<std::uint64_t>{0});
}

// The order of the outcomes carries meaning: `at` is the lowest block that did not hold, and two
// or more failures up to the last block mean something else than a single one there.
TEST(JudgeProbe, OnlyAnAliasIsCounterfeitAndFailuresToTheEndAreACardThatStoppedStoring) {
  using Kind = ProbeVerdict::Kind;
  constexpr auto held = BlockState::Held;
  constexpr auto lost = BlockState::Lost;
  constexpr auto failed = BlockState::Failed;
  struct Case {
    const char* name;
    std::vector<ProbeOutcome> outcomes;
    Kind kind;
    std::uint64_t at;
    std::optional<std::uint64_t> wraps_at;
  };
  // In the counterfeit row the block at 3 MiB reads back as the one at 0.5 MiB. The distance
  // between them, 2.5 MiB, is where the card wraps, since 3 MiB modulo 2.5 MiB is 0.5 MiB. The
  // lost block at 5 MiB names no alias and does not change the verdict.
  const std::vector<Case> cases = {
      {"all held", {{0, held, {}}, {kMiB, held, {}}}, Kind::Sound, 0, {}},
      {"a block that reads back as a lower one",
       {{kMiB, held, {}}, {3 * kMiB, lost, kMiB / 2}, {5 * kMiB, lost, {}}},
       Kind::Counterfeit,
       3 * kMiB,
       3 * kMiB - kMiB / 2},
      // A genuine card that loses one region of writes, every block above reading back.
      {"a region that loses writes",
       {{kMiB, held, {}}, {2 * kMiB, lost, {}}, {4 * kMiB, held, {}}},
       Kind::LosesWrites,
       2 * kMiB,
       {}},
      {"failures from some block to the end",
       {{kMiB, held, {}}, {2 * kMiB, failed, {}}, {4 * kMiB, failed, {}}},
       Kind::StopsStoring,
       2 * kMiB,
       {}},
      {"one failing block at the end is a bad sector",
       {{kMiB, held, {}}, {2 * kMiB, failed, {}}},
       Kind::FailingAt,
       2 * kMiB,
       {}},
      {"a failing block with blocks above it held",
       {{kMiB, held, {}}, {2 * kMiB, failed, {}}, {4 * kMiB, held, {}}},
       Kind::FailingAt,
       2 * kMiB,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeVerdict verdict = judge_probe(c.outcomes);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.at, c.at);
    EXPECT_EQ(verdict.wraps_at, c.wraps_at);
  }
}

// The probe against simulated cards that keep less than they report, each as a row: what the
// probe says, or (for a card that answers from a cache) what the recheck says once the image went
// on the card. Texts are the system's own.
TEST(CapacityProbeSearch, FindsTheRealSizeOfFakesOrSaysWhatTheCardDoes) {
  // The expected messages compute their positions from this same size, so the probe and the rows
  // must keep sharing it. It lies above the 12 MiB at which one of the cards wraps.
  constexpr std::uint64_t kImage = 20 * kMiB;
  struct Case {
    const char* name;
    testing::SimulatedCardModel model;
    std::string message;  // "" for a probe and recheck that pass
    bool checked_in_full = true;
  };
  // A `real` without a value is a genuine card, whereas 0 is a card that stores nothing; the two
  // must not be mixed up.
  const auto card = [](std::uint64_t reported, std::optional<std::uint64_t> real,
                       testing::PastRealSize past = testing::PastRealSize::Wraps,
                       std::uint64_t cache = 0) {
    testing::SimulatedCardModel model;
    model.reported = reported;
    model.real = real;
    model.past = past;
    model.cache_bytes = cache;
    return model;
  };
  constexpr std::uint64_t k512MiB = 512 * kMiB;
  constexpr std::uint64_t k32GiB = 32 * 1024 * kMiB;
  const auto fake = [](const char* reported, const char* kept) {
    return std::string("Invalid input: The SD card sdz is counterfeit: it reports ") + reported +
           " but keeps only about " + kept + ". Use a genuine card.";
  };
  // Gives the position that a message should name: the lowest probed block that ends past `real`.
  // A block that fits in part counts as well, because its tail is lost. Asking the plan keeps the
  // rows right when the spacing of the blocks changes.
  const auto first_block_from = [&](std::uint64_t reported, std::uint64_t real) {
    for (const std::uint64_t position : plan_probe_positions(reported, kBlock, kImage)) {
      if (position + kBlock > real)
        return position;
    }
    return reported;
  };
  // Wrapping cards are named with the size they keep: 100 MiB + 1536 bytes is 104,859,136 and
  // reads "104.9 MB". Cards that drop or fail writes give no alias to measure, so their messages
  // name a probed block instead. The 32 GiB card that wraps at 11,878,268,928 bytes is expected to
  // pass: its wrap falls between the blocks the budget allows, which is why such a pass comes with
  // the notice of a partial check.
  const std::vector<Case> cases = {
      {"genuine", card(k512MiB, std::nullopt), ""},
      {"wraps at a power of two", card(k512MiB, 256 * kMiB), fake("536.9 MB", "268.4 MB")},
      {"wraps at 234,930,176 bytes", card(k512MiB, 234'930'176), fake("536.9 MB", "234.9 MB")},
      {"wraps off every grid", card(k512MiB, 100 * kMiB + 3 * 512), fake("536.9 MB", "104.9 MB")},
      {"wraps near its reported size", card(k512MiB, k512MiB - 30 * kMiB - 512),
       fake("536.9 MB", "505.4 MB")},
      {"wraps below the image's end", card(k512MiB, 12 * kMiB), fake("536.9 MB", "12.6 MB")},
      {"drops writes past its real size", card(k512MiB, 300 * kMiB, testing::PastRealSize::Drops),
       "Invalid input: The SD card sdz loses writes at byte " +
           std::to_string(first_block_from(k512MiB, 300 * kMiB)) +
           ": what was written there reads back otherwise. Use another card."},
      {"fails writes past its real size", card(k512MiB, 99'999'744, testing::PastRealSize::Fails),
       "Invalid input: The SD card stopped storing data at about " +
           format_size_text(first_block_from(k512MiB, 99'999'744)) +
           " of its 536.9 MB: it is counterfeit or failing. Use another card."},
      // It stores nothing and answers the last 32 MiB written from a cache: the probe reads its
      // blocks back right, the recheck after the image does not.
      {"stores nothing, answers from a cache",
       card(k512MiB, 0, testing::PastRealSize::CachedOnly, 32 * kMiB),
       "Invalid input: The SD card sdz loses writes at byte " +
           std::to_string(plan_probe(k512MiB, kBlock, kImage).positions.front()) +
           ": what was written there reads back otherwise. Use another card."},
      {"32 GiB, wraps at 16 GiB", card(k32GiB, 16 * 1024 * kMiB), fake("34.4 GB", "17.2 GB"),
       false},
      {"32 GiB, wraps beyond the budget's reach", card(k32GiB, 11'878'268'928), "", false},
      {"32 GiB genuine", card(k32GiB, std::nullopt), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimulatedCard simulated(c.model);
    CancelFlag cancel;
    testing::RecordingEventSink sink;
    const ProbeTarget target{"sdz", testing::SimulatedCard::kPath, kImage};
    Result<CapacityProbe> probe =
        CapacityProbe::run(target, direct_probe_services(simulated, sink, cancel));
    std::string message = probe ? "" : probe.error().message();
    // A refusal by the probe is already the row's message. The others go on to the recheck, whose
    // error replaces the empty text.
    if (probe) {
      EXPECT_EQ(probe->fully_checked(), c.checked_in_full);
      const auto events = sink.events();
      const bool said_partly = std::any_of(events.begin(), events.end(), [](const auto& event) {
        return event.payload["message"] ==
               "The SD card's capacity was only partly checked: it is too large to check in "
               "full";
      });
      // Checked in both directions: the notice must appear on a partial check and must stay away
      // on a full one.
      EXPECT_EQ(said_partly, !c.checked_in_full);
      // The image goes on the card, then the blocks past it are read again.
      const auto geometry = probe_raw_disk_geometry(simulated, testing::SimulatedCard::kPath);
      ASSERT_TRUE(geometry);
      auto disk = RawDisk::open(simulated, testing::SimulatedCard::kPath, *geometry);
      ASSERT_TRUE(disk);
      disk->set_position(0);
      // Written from byte 0 as the real image would be. These 20 MiB come on top of the probe's
      // filler and push its blocks out of the 32 MiB cache, so that the recheck sees what the card
      // stored.
      ASSERT_TRUE(disk->write_all(patterned_bytes(kImage)));
      const Status rechecked = probe->recheck(*disk);
      message = rechecked ? "" : rechecked.error().message();
    }
    EXPECT_EQ(message, c.message);
  }
}

// The callback answers no once and then yes, so the first block is read and the second is not. The
// final count proves that nothing asks again after the cancel.
TEST(CapacityProbeSearch, TheRecheckStopsAtACancelBetweenBlocks) {
  testing::SimulatedCardModel model;
  model.reported = 512 * kMiB;
  testing::SimulatedCard simulated(model);
  CancelFlag cancel;
  testing::RecordingEventSink sink;
  const ProbeTarget target{"sdz", testing::SimulatedCard::kPath, 20 * kMiB};
  const Result<CapacityProbe> probe =
      CapacityProbe::run(target, direct_probe_services(simulated, sink, cancel));
  ASSERT_TRUE(probe);
  const auto geometry = probe_raw_disk_geometry(simulated, testing::SimulatedCard::kPath);
  auto disk = RawDisk::open(simulated, testing::SimulatedCard::kPath, *geometry);
  ASSERT_TRUE(disk);
  int asked = 0;
  const Status rechecked = probe->recheck(*disk, [&] { return ++asked == 2; });
  ASSERT_FALSE(rechecked);
  EXPECT_EQ(rechecked.error().kind(), ErrorKind::FlashCanceled);
  EXPECT_EQ(asked, 2) << "asked before each block, stopped at the second";
}

// One disk, one cancel flag and one sink serve all the probes of a test. A requested cancel
// therefore stays requested, and events of a second probe follow those of the first.
class CapacityProbeTest : public ::testing::Test {
 protected:
  Result<CapacityProbe> probe(std::uint64_t image_size) {
    return CapacityProbe::run({"sdz", disk_.path(), image_size},
                              direct_probe_services(disk_.opener(), sink_, cancel_));
  }

  // Runs the real engine on the fake disk. The gate is called with the open disk after the rest of
  // the image is written and before its header; when it fails, the header is not written.
  Status flash(MemoryImage& image, const HeaderGate& gate) {
    const EngineServices services{testing::borrowed(disk_.opener()), sink_, cancel_, {}, gate};
    return write_and_verify_image(image.factory(), image.content().size(), disk_.path(), services);
  }

  FakeDisk disk_;  // 64 MiB
  CancelFlag cancel_;
  testing::RecordingEventSink sink_;
};

// The 67.1 MB are the fixture's 64 MiB disk, so this text changes together with the disk's size.
std::string counterfeit_text(const std::string& kept) {
  return "Invalid input: The SD card sdz is counterfeit: it reports 67.1 MB but keeps only about " +
         kept + ". Use a genuine card.";
}

// The old content is 0xAA instead of zero, so that clearing the area would show. A card that
// passes keeps these bytes, in contrast to a refused one, whose header area ends up zero.
TEST_F(CapacityProbeTest, GenuineCardPassesAndKeepsTheBlocksPastTheImageForLater) {
  const Bytes old_content(kMiB + kBlock, std::byte{0xAA});
  disk_.fill(0, old_content);
  const auto result = probe(20 * kMiB);
  ASSERT_TRUE(result) << result.error().message();
  const auto& past = result->positions_past_image();
  ASSERT_FALSE(past.empty());
  // Blocks below 20 MiB are overwritten by the image and can't be read again later, so the probe
  // hands out just those from the image's end on. The last block of the card has to be among them.
  EXPECT_GE(past.front(), 20 * kMiB);
  EXPECT_EQ(past.back(), 64 * kMiB - kBlock);
  // The probe leaves the header area alone: it keeps its content until the engine writes there.
  EXPECT_EQ(disk_.contents(0, kMiB + kBlock), old_content);
  EXPECT_TRUE(result->fully_checked());
}

// The corrupt byte lies 100 bytes into a block, yet the message names 41943040, which is 40 MiB:
// errors give the start of the block, not the byte that differs.
TEST_F(CapacityProbeTest, CardsKeepingLessThanTheyReportAreRefusedWithWhatTheyKeep) {
  struct Case {
    const char* name;
    std::function<void(testing::FaultPlan&)> fault;
    std::string message;
  };
  const Case cases[] = {
      // Blocks past the real size land on the filler, written after them.
      {"wraps at a power of two", [](auto& f) { f.wraps_at = 32 * kMiB; },
       counterfeit_text("33.6 MB")},
      {"wraps elsewhere", [](auto& f) { f.wraps_at = 40 * kMiB; }, counterfeit_text("41.9 MB")},
      // No alias: a card that loses what it was given there, not a counterfeit.
      {"returns one wrong byte", [](auto& f) { f.corrupt_read_offset = 40 * kMiB + 100; },
       "Invalid input: The SD card sdz loses writes at byte 41943040: what was written there reads "
       "back otherwise. Use another card."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one disk, so a fault left by the row before would mix with this one's.
    disk_.faults() = {};
    // With an 8 MiB image the header area is the first 8 MiB. Filling it with 0xAA lets the check
    // at the end tell an area that was cleared from one that was zero all along.
    disk_.fill(0, Bytes(8 * kMiB, std::byte{0xAA}));
    c.fault(disk_.faults());
    const auto result = probe(8 * kMiB);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.message);
    // Lifted before the contents are examined, so that the row's fault has no part in the result.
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
      {"one unreadable block at 40 MiB",
       [](auto& f) {
         f.failing.push_back({Kind::Read, 40 * kMiB, 40 * kMiB + kBlock});
       },
       40 * kMiB},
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
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(result.error().io_error(), nullptr);
    EXPECT_EQ(result.error().io_error()->os_code(), std::optional<int>(EIO));
    disk_.faults() = {};
    EXPECT_TRUE(all_zero(disk_.contents(0, 8 * kMiB))) << "the header area is zero";
  }
}

TEST_F(CapacityProbeTest, ATransferThatFailsOnceIsTriedAgain) {
  using Kind = testing::Transfer::Kind;
  // The trailing 1 limits each fault to a single transfer. One strikes a write and the other a
  // read, at different blocks, so both directions have to be tried again for the probe to pass.
  disk_.faults().failing = {{Kind::Write, 40 * kMiB, 40 * kMiB + kBlock, 1},
                            {Kind::Read, 64 * kMiB - 2 * kBlock, 64 * kMiB - kBlock, 1}};
  const auto result = probe(8 * kMiB);
  EXPECT_TRUE(result) << result.error().message();
}

// The flag in CleanFailure says whether the wipe wrote to the card, and it decides whether the
// probe runs. A counterfeit verdict then replaces the wipe's error, but a card that passes still
// returns that error: a sound capacity does not turn a failed wipe into a success.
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
    // Transfers are cleared for the row, but openings keep adding up, so they are compared with
    // the count from before the call.
    const std::size_t openings = disk_.openings().size();
    // Assigned in every row, also without a value, which takes the wrap of the row before away
    // again.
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

// The first probe runs to the end and must finish at 100 percent; the second is canceled from
// inside its first transfer.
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
  // The request arrives while a block is being transferred. That block is completed, and the
  // cancel takes effect before the next one, which is why exactly one write is counted below.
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

// If two runs wrote the same bytes, a card that silently ignored the second run would still read
// back right. Putting the first run's block back imitates such a card, and the second probe's
// recheck has to refuse it.
TEST_F(CapacityProbeTest, EachRunWritesItsOwnBlocks) {
  const auto first = probe(20 * kMiB);
  ASSERT_TRUE(first);
  // The last block lies past the image, so it is one that recheck() reads.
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

// The same probe result gates two flashes. That works because the first one writes just the
// image's 20 MiB and leaves the probe's blocks past it in place.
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
    // The loss happens once, at the first write of the second flash: after the probe has passed
    // and before the gate reads the blocks again.
    if (!evicted && transfer.kind == testing::Transfer::Kind::Write) {
      evicted = true;
      disk_.fill(lost, Bytes(kBlock));
    }
  });
  const auto result = flash(image, recheck);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Invalid input: The SD card sdz loses writes at byte " +
                                          std::to_string(lost) +
                                          ": what was written there reads back otherwise. Use "
                                          "another card.");
  // The first flash had put a complete header here, so zeros prove that the second one cleared it
  // and then stopped at the gate. The 4 MiB from 16 MiB to the image's end are checked next: they
  // are written before the gate runs.
  EXPECT_TRUE(all_zero(disk_.contents(0, 16 * kMiB))) << "the header stays off the card";
  EXPECT_EQ(disk_.contents(16 * kMiB, 4 * kMiB),
            Bytes(image.content().begin() + 16 * kMiB, image.content().end()));
}

}  // namespace
}  // namespace varnok
