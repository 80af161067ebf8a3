#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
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
using testing::Transfer;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What a card does with a transfer it is about to start.
enum class Answer { Move, Fail, Throw };

// A card that answers at its own pace: each write takes as long as its bytes take at
// `write_rate`; reads are quick. Every transfer is shown to `starting` first, on the card's thread.
struct CardPace {
  double write_rate = 0;  // bytes per second; 0 is as fast as the disk behind it
  std::chrono::milliseconds opening{0};
  std::function<Answer(const Transfer&)> starting;
};

class PacedCard final : public BlockDevice {
 public:
  PacedCard(std::unique_ptr<BlockDevice> inner, const CardPace& pace)
      : inner_(std::move(inner)), pace_(pace) {}

  IoResult<DeviceMeasurements> measure() override { return inner_->measure(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (auto refused = answer({Transfer::Kind::Read, offset, buffer.size()}); !refused)
      return tl::unexpected(refused.error());
    return inner_->read_at(offset, buffer);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    if (auto refused = answer({Transfer::Kind::Write, offset, bytes.size()}); !refused)
      return tl::unexpected(refused.error());
    if (pace_.write_rate > 0) {
      std::this_thread::sleep_for(
          std::chrono::duration<double>(static_cast<double>(bytes.size()) / pace_.write_rate));
    }
    return inner_->write_at(offset, bytes);
  }
  IoResult<void> flush() override { return inner_->flush(); }

 private:
  IoResult<void> answer(const Transfer& transfer) {
    const Answer answer = pace_.starting ? pace_.starting(transfer) : Answer::Move;
    if (answer == Answer::Throw)
      throw std::runtime_error("the card's driver gave up");
    if (answer == Answer::Fail)
      return tl::unexpected(IoError::from_errno(EIO));
    return {};
  }

  std::unique_ptr<BlockDevice> inner_;
  const CardPace& pace_;
};

// Cards by path, each a fake disk at its own pace; a path without a card fails to open.
class PacedCards final : public DeviceOpener {
 public:
  void add(const std::filesystem::path& path, FakeDisk& disk, CardPace& pace) {
    cards_[path] = {&disk, &pace};
  }

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override {
    const auto card = cards_.find(path);
    if (card == cards_.end())
      return tl::unexpected(IoError::from_errno(ENOENT));
    const auto [disk, pace] = card->second;
    std::this_thread::sleep_for(pace->opening);
    std::lock_guard lock(mutex_);
    auto device = disk->opener().open(disk->path(), access);
    if (!device)
      return device;
    return std::make_unique<PacedCard>(std::move(*device), *pace);
  }

 private:
  std::map<std::filesystem::path, std::pair<FakeDisk*, CardPace*>> cards_;
  // The fake disks keep their books unguarded; cards open side by side.
  std::mutex mutex_;
};

bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Where a cancel request meets a card of 12 MB/s, whose 16 MiB transfer would take 1.4 s.
enum class CancelAt { AnImageChunk, TheHeader };

// A slow card still answers: a cancel ends it as canceled, with its header's place zero and its
// device closed by the time the run returns, not as a card that stopped responding.
TEST(CardLifetimeTest, ACancelBesideASlowButHealthyCardIsACancel) {
  for (const CancelAt at : {CancelAt::AnImageChunk, CancelAt::TheHeader}) {
    SCOPED_TRACE(at == CancelAt::AnImageChunk ? "an image chunk" : "the header");
    MemoryImage image(patterned_bytes(16 * kMiB + 4096 * 3, 5));
    FakeDisk disk;
    CancelFlag cancel;
    bool read_seen = false;
    CardPace pace{12e6, 0ms, [&](const Transfer& transfer) {
                    read_seen = read_seen || transfer.kind == Transfer::Kind::Read;
                    const bool writing = transfer.kind == Transfer::Kind::Write;
                    const bool chunk = writing && transfer.offset == 16 * kMiB;
                    const bool header = writing && read_seen && transfer.offset == 0;
                    if (at == CancelAt::AnImageChunk ? chunk : header)
                      cancel.request();
                    return Answer::Move;
                  }};
    PacedCards cards;
    cards.add("/dev/slow", disk, pace);
    testing::RecordingEventSink events;
    const Status status =
        write_and_verify_images(image.factory(), image.content().size(), image.digests(),
                                {{"/dev/slow", events}}, testing::borrowed(cards), cancel, {})
            .front();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Flashing canceled by user.");
    EXPECT_EQ(disk.open_handles(), 0) << "the run returned while the card was still written";
    EXPECT_TRUE(all_zero(disk.contents(0, 16 * kMiB)));
  }
}

// A failure after the header went on clears it the same way whether it came back as an error or
// was thrown.
TEST(CardLifetimeTest, AFailureAfterTheHeaderClearsItWhetherReturnedOrThrown) {
  for (const Answer failure : {Answer::Fail, Answer::Throw}) {
    SCOPED_TRACE(failure == Answer::Fail ? "returned" : "thrown");
    MemoryImage image(patterned_bytes(16 * kMiB + 700, 9));
    FakeDisk disk;
    bool read_seen = false;
    bool header_written = false;
    // The header's own verify read is the first read at offset 0 after the header's write.
    CardPace pace{
        0, 0ms, [&](const Transfer& transfer) {
          const bool reading = transfer.kind == Transfer::Kind::Read;
          header_written = header_written || (!reading && read_seen && transfer.offset == 0);
          read_seen = read_seen || reading;
          return reading && header_written && transfer.offset == 0 ? failure : Answer::Move;
        }};
    PacedCards cards;
    cards.add("/dev/card", disk, pace);
    testing::RecordingEventSink events;
    CancelFlag cancel;
    const Status status =
        write_and_verify_images(image.factory(), image.content().size(), image.digests(),
                                {{"/dev/card", events}}, testing::borrowed(cards), cancel, {})
            .front();
    ASSERT_TRUE(header_written);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::Io) << status.error().message();
    EXPECT_TRUE(all_zero(disk.contents(0, 16 * kMiB))) << "the failed card keeps the header";
  }
}

// Cards open side by side before the image is read: one that is slow to open is no laggard, so
// the write pass reads the image once for both, and one that cannot open is out of the sharing
// at once.
TEST(CardLifetimeTest, CardsOpenSideBySideBeforeTheSharedReading) {
  MemoryImage image(patterned_bytes(40 * kMiB + 17, 3));
  FakeDisk disks[2];
  CardPace quick;
  CardPace slow_to_open{0, 700ms, {}};
  PacedCards cards;
  cards.add("/dev/quick", disks[0], quick);
  cards.add("/dev/slow-to-open", disks[1], slow_to_open);
  testing::RecordingEventSink events[3];
  CancelFlag cancel;
  const auto results = write_and_verify_images(
      image.factory(), image.content().size(), image.digests(),
      {{"/dev/quick", events[0]}, {"/dev/slow-to-open", events[1]}, {"/dev/missing", events[2]}},
      testing::borrowed(cards), cancel, {});
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(image.openings(), 1) << "a card read the image on its own";
  for (const FakeDisk& disk : disks)
    EXPECT_TRUE(disk.contents(0, image.content().size()) == image.content());
}

}  // namespace
}  // namespace varnok
