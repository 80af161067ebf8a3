#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/flashing/write_and_verify.h"
#include "support/fake_block_device.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeDisk;
using testing::MemoryImage;
using testing::patterned_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
// How long a test waits for something that should happen at once, before it calls it a hang.
constexpr auto kHang = 30s;

// Where a card stops answering: in its opening, its second write, or its first read (the verify
// pass's).
enum class Stall { InOpen, InWrite, InRead };

std::ostream& operator<<(std::ostream& out, Stall stall) {
  return out << (stall == Stall::InOpen    ? "in its opening"
                 : stall == Stall::InWrite ? "in a write"
                                           : "in a read");
}

// Everything the stalling card needs lives here, shared with the test, so the card may outlive
// the run that left it behind.
struct StallGate {
  explicit StallGate(Stall where) : stall(where) {}

  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    changed.notify_all();
  }
  bool is_stalled() {
    std::lock_guard lock(mutex);
    return stalled && !opened;
  }
  // Called by the card inside each transfer; hangs in the one that stalls until the gate opens.
  bool hangs(Stall transfer) {
    std::unique_lock lock(mutex);
    const std::size_t before = transfer == Stall::InWrite ? 1 : 0;
    if (transfer != stall || transfers++ < before)
      return false;
    stalled = true;
    changed.wait(lock, [this] { return opened; });
    return true;
  }

  const Stall stall;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t transfers = 0;
  bool stalled = false;
  bool opened = false;
};

// A card that hangs inside a transfer, as a card that stopped answering does, until the test
// opens the gate; that transfer then fails.
class StallingCard final : public BlockDevice {
 public:
  explicit StallingCard(std::shared_ptr<StallGate> gate) : gate_(std::move(gate)) {}

  IoResult<DeviceMeasurements> measure() override {
    DeviceMeasurements measured;
    measured.logical_sector_size = 512;
    measured.length_bytes = static_cast<std::int64_t>(64 * kMiB);
    measured.physical_sector_size = 4096;
    measured.buffer_alignment_requirement = 512;
    return measured;
  }
  IoResult<std::size_t> read_at(std::uint64_t, std::span<std::byte> buffer) override {
    if (gate_->hangs(Stall::InRead))
      return tl::unexpected(IoError::from_errno(EIO));
    std::fill(buffer.begin(), buffer.end(), std::byte{0});
    return buffer.size();
  }
  IoResult<std::size_t> write_at(std::uint64_t, std::span<const std::byte> bytes) override {
    if (gate_->hangs(Stall::InWrite))
      return tl::unexpected(IoError::from_errno(EIO));
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }

 private:
  std::shared_ptr<StallGate> gate_;
};

class CardsOpener final : public DeviceOpener {
 public:
  std::map<std::filesystem::path, FakeDisk*> disks;
  std::map<std::filesystem::path, std::shared_ptr<StallGate>> stalling;

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override {
    std::shared_ptr<StallGate> gate;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = stalling.find(path); found != stalling.end())
        gate = found->second;
    }
    if (gate && gate->hangs(Stall::InOpen))
      return tl::unexpected(IoError::from_errno(EIO));
    if (gate)
      return std::make_unique<StallingCard>(gate);
    if (const auto disk = disks.find(path); disk != disks.end())
      return disk->second->opener().open(disk->second->path(), access);
    return tl::unexpected(IoError::from_errno(ENOENT));
  }
  // The cards open side by side while the test may forget the stalling one.
  void forget_stalling() {
    std::lock_guard lock(mutex_);
    stalling.clear();
  }

 private:
  std::mutex mutex_;
};

bool completed(const testing::RecordingEventSink& sink) {
  const auto events = sink.events();
  return !events.empty() && events.back().payload["message"] == "Image verification completed";
}

template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Three cards: two good ones around one that stops answering.
class CardStallTest : public ::testing::TestWithParam<Stall> {
 public:
  CardStallTest() {
    opener_.disks = {{"/dev/card-a", &good_[0]}, {"/dev/card-c", &good_[1]}};
    opener_.stalling = {{"/dev/card-b", gate_}};
  }

  ~CardStallTest() override {
    // The card left behind lets go of its device once its write returns, and of its hold.
    opener_.forget_stalling();
    gate_->open();
    EXPECT_TRUE(eventually([this] { return gate_.use_count() == 1; }));
    EXPECT_TRUE(eventually([this] { return holds_[1].expired(); }));
    // Its thread then lets go of the run, the last holder of the run's copies of the factory.
    EXPECT_TRUE(eventually([this] { return run_alive_.use_count() == 1; }));
  }

  // The run on a thread of its own, so a run that hangs fails the test instead of ending it.
  // Each card gets a hold, which the run hands to the card's thread.
  std::future<std::vector<Status>> start(CardWaitLimits limits) {
    std::vector<CardTarget> targets;
    const char* paths[] = {"/dev/card-a", "/dev/card-b", "/dev/card-c"};
    for (std::size_t card = 0; card < 3; ++card) {
      auto hold = std::make_shared<int>(0);
      holds_[card] = hold;
      targets.push_back(
          {paths[card], events_[card], {}, {std::move(hold)}, [this, card](const Status& status) {
             if (status)
               return;
             std::lock_guard lock(heard_mutex_);
             heard_.emplace_back(card, status.error().message());
           }});
    }
    limits.opening = 1s;
    return std::async(std::launch::async, [this, limits, targets = std::move(targets)] {
      const ImageReaderFactory factory = [open = image_.factory(), alive = run_alive_] {
        return open();
      };
      return write_and_verify_images(factory, image_.content().size(), targets,
                                     testing::borrowed(opener_), cancel_, {}, limits);
    });
  }

  // The good cards' threads let go of their holds before the run returned; the stalled card's
  // thread still keeps its own.
  void expect_holds_with_their_threads() {
    EXPECT_TRUE(holds_[0].expired());
    EXPECT_TRUE(holds_[2].expired());
    EXPECT_FALSE(holds_[1].expired()) << "the stalled card lost its hold while it may still write";
  }

  std::optional<std::vector<Status>> outcome(std::future<std::vector<Status>>& run) {
    if (run.wait_for(kHang) == std::future_status::ready)
      return run.get();
    ADD_FAILURE() << "the run still waits for the stalled card";
    gate_->open();
    run.wait();
    return std::nullopt;
  }

  // Which cards' failures were heard of while the run went on, with their errors.
  std::vector<std::pair<std::size_t, std::string>> heard() {
    std::lock_guard lock(heard_mutex_);
    return heard_;
  }

  void expect_good_cards_finished(const std::vector<Status>& results) {
    for (const std::size_t card : {0u, 2u}) {
      SCOPED_TRACE(card);
      ASSERT_TRUE(results[card]) << results[card].error().message();
      const FakeDisk& disk = good_[card / 2];
      EXPECT_TRUE(disk.contents(0, image_.content().size()) == image_.content());
      EXPECT_EQ(disk.open_handles(), 0);
    }
  }

  MemoryImage image_{patterned_bytes(40 * kMiB + 123, 7)};
  FakeDisk good_[2];
  std::shared_ptr<StallGate> gate_ = std::make_shared<StallGate>(GetParam());
  // Held by every copy of the image reader factory the run makes.
  std::shared_ptr<int> run_alive_ = std::make_shared<int>(0);
  CardsOpener opener_;
  testing::RecordingEventSink events_[3];
  std::weak_ptr<int> holds_[3];
  CancelFlag cancel_;
  std::mutex heard_mutex_;
  std::vector<std::pair<std::size_t, std::string>> heard_;
};

TEST_P(CardStallTest, ACardStuckInATransferIsFailedWhileTheOthersFinish) {
  // Long enough that a good card's transfer never reaches it on a busy or instrumented build.
  auto run = start({2s, 60s});
  const auto results = outcome(run);
  ASSERT_TRUE(results);
  expect_good_cards_finished(*results);
  ASSERT_FALSE((*results)[1]);
  EXPECT_EQ((*results)[1].error().kind(), ErrorKind::Io);
  EXPECT_TRUE((*results)[1].error().message().starts_with(
      "I/O error: The SD card /dev/card-b stopped responding: a transfer has not returned for"))
      << (*results)[1].error().message();
  EXPECT_TRUE(gate_->is_stalled()) << "the run ended while the card still hangs";
  EXPECT_EQ(
      heard(),
      (std::vector<std::pair<std::size_t, std::string>>{{1, (*results)[1].error().message()}}))
      << "the stuck card is heard of once, before the run returned; the good cards not at all";
  expect_holds_with_their_threads();
}

// The good cards end as written and verified, not canceled, and the cancel is not held up by
// the card that hangs, which is reported canceled: it may still answer.
TEST_P(CardStallTest, ACancelEndsTheRunWhileAStalledCardStillHangs) {
  auto run = start({});
  ASSERT_TRUE(eventually([this] { return completed(events_[0]) && completed(events_[2]); }))
      << "the good cards wait for the stalled one";
  ASSERT_TRUE(gate_->is_stalled());
  cancel_.request();
  const auto results = outcome(run);
  ASSERT_TRUE(results);
  expect_good_cards_finished(*results);
  ASSERT_FALSE((*results)[1]);
  EXPECT_EQ((*results)[1].error().kind(), ErrorKind::FlashCanceled);
  EXPECT_EQ((*results)[1].error().message(),
            "Flashing canceled by user. The SD card /dev/card-b is still finishing a write; wait "
            "before you pull it out.");
  EXPECT_TRUE(gate_->is_stalled());
  expect_holds_with_their_threads();
}

std::string stall_name(const ::testing::TestParamInfo<Stall>& stall) {
  return stall.param == Stall::InOpen    ? "InItsOpening"
         : stall.param == Stall::InWrite ? "InAWrite"
                                         : "InARead";
}

INSTANTIATE_TEST_SUITE_P(AnywhereOnTheCard, CardStallTest,
                         ::testing::Values(Stall::InOpen, Stall::InWrite, Stall::InRead),
                         stall_name);

// Every odd size at the chunk's edges, with one card whose last byte reads back wrong: only that
// card fails, naming the byte, and the others hold the image.
TEST(CardsTest, OddSizesOnSeveralCardsWithACorruptLastByteOnOne) {
  const std::uint64_t sizes[] = {700, 16 * kMiB - 1, 16 * kMiB, 16 * kMiB + 1, 32 * kMiB + 513};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    MemoryImage image(patterned_bytes(size, 11), testing::ReaderBehaviour{3 * kMiB + 7, {}});
    FakeDisk disks[3];
    disks[1].faults().corrupt_read_offset = size - 1;
    CardsOpener opener;
    opener.disks = {{"/dev/a", &disks[0]}, {"/dev/b", &disks[1]}, {"/dev/c", &disks[2]}};
    testing::RecordingEventSink events[3];
    CancelFlag cancel;
    const auto results = write_and_verify_images(
        image.factory(), size,
        {{"/dev/a", events[0]}, {"/dev/b", events[1]}, {"/dev/c", events[2]}},
        testing::borrowed(opener), cancel, {});
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().message(),
              "Verification failed: mismatch at byte " + std::to_string(size - 1));
    EXPECT_TRUE(disks[1].contents(0, std::min<std::uint64_t>(size, 16 * kMiB)) ==
                Bytes(std::min<std::uint64_t>(size, 16 * kMiB)))
        << "the failed card keeps no header";
    for (const std::size_t good : {0u, 2u}) {
      ASSERT_TRUE(results[good]) << results[good].error().message();
      EXPECT_TRUE(disks[good].contents(0, size) == image.content());
    }
  }
}

TEST(CardsTest, TooManyCardsForOneRunAreRefused) {
  MemoryImage image(patterned_bytes(1000));
  CardsOpener opener;
  testing::RecordingEventSink events;
  CancelFlag cancel;
  const std::vector<CardTarget> cards(kMaxCardsPerRun + 1, CardTarget{"/dev/a", events});
  const auto results =
      write_and_verify_images(image.factory(), 1000, cards, testing::borrowed(opener), cancel, {});
  ASSERT_EQ(results.size(), cards.size());
  EXPECT_EQ(results.front().error().message(),
            "Invalid input: at most 16 SD cards can be flashed in one run");
  EXPECT_EQ(image.openings(), 0);
}

}  // namespace
}  // namespace varnok
