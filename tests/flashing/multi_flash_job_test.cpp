#include "core/flashing/multi_flash_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/app/json_codec.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/flash_cards_command.h"
#include "core/flashing/write_and_verify.h"
#include "support/claim_watch.h"
#include "support/fake_block_device.h"
#include "support/hashed_image_file.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FakeDisk;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// How long a test waits for something that should happen at once, before it calls it a hang.
constexpr auto kHang = 30s;
// The order matters: a card's position here is its index in disks_, and tests that flash kCards
// use it for the outcomes too, so `(*outcomes)[1]` is sdc.
const std::vector<std::string> kCards = {"sdb", "sdc", "sdd"};

// Both raw_device_path and the opener's map take their paths from here. If the two differed,
// CardsAndFilesOpener would not find the card and would hand the path to the system's opener.
fs::path card_path(const std::string& device) {
  return "/dev/card-" + device;
}

// A machine with three cards in readers; every call is logged, and each card mounts under its
// own folder. Each card's thread calls it, so the log is kept under a lock.
class ThreeCardStorage final : public StorageBackend {
 public:
  explicit ThreeCardStorage(fs::path mount_base) : mount_base_(std::move(mount_base)) {}

  std::vector<FlashTarget> targets = {{"sdb", "Reader A", 64 * kMiB, StorageKind::SdCard},
                                      {"sdc", "Reader B", 64 * kMiB, StorageKind::SdCard},
                                      {"sdd", "Reader C", 64 * kMiB, StorageKind::SdCard}};
  // Another name the system gives the first card's disk.
  std::map<std::string, fs::path> aliases = {{"mmcblk0", card_path("sdb")}};
  std::vector<std::string> calls;
  std::function<void(std::string_view)> on_clean;
  std::function<void(std::string_view)> on_lock;

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override {
    log("enumerate", "");
    return targets;
  }
  Result<fs::path> raw_device_path(std::string_view device) override {
    log("path", device);
    const auto alias = aliases.find(std::string(device));
    return alias != aliases.end() ? alias->second : card_path(std::string(device));
  }
  Result<std::unique_ptr<CardLock>> lock_card(std::string_view device) override {
    if (on_lock)
      on_lock(device);
    return std::make_unique<CardLock>();
  }
  CleanStatus clean_disk(std::string_view device) override {
    if (on_clean)
      on_clean(device);
    log("clean", device);
    return {};
  }
  Status rescan_disks() override { return log("rescan", ""); }
  Result<PartitionId> find_fat_partition(std::string_view device) override {
    log("find-fat", device);
    return PartitionId{std::string(device) + ":1"};
  }
  Result<fs::path> mount_partition(const PartitionId& partition) override {
    log("mount", partition.text);
    const fs::path root = mount_base_ / partition.text.substr(0, partition.text.find(':'));
    fs::create_directories(root);
    return root;
  }
  Status safely_unmount(std::string_view device) override { return log("unmount", device); }
  Result<bool> is_process_elevated() override { return true; }
  Result<RelaunchOutcome> relaunch_as_admin() override { return RelaunchOutcome::AlreadyElevated; }

 private:
  Status log(const std::string& call, std::string_view device) {
    const std::lock_guard lock(*mutex_);
    calls.push_back(device.empty() ? call : call + " " + std::string(device));
    return {};
  }
  fs::path mount_base_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// Opens each fake card at its path and ordinary files (wifi.txt) with the system's opener.
class CardsAndFilesOpener final : public DeviceOpener {
 public:
  explicit CardsAndFilesOpener(std::map<fs::path, FakeDisk*> cards) : cards_(std::move(cards)) {}
  IoResult<std::unique_ptr<BlockDevice>> open(const fs::path& path, DeviceAccess access) override {
    const auto card = cards_.find(path);
    // The requested path serves only as the key. The disk is opened through its own opener and
    // under its own path, which need not look like /dev/card-sdb.
    if (card != cards_.end())
      return card->second->opener().open(card->second->path(), access);
    return files_->open(path, access);
  }

 private:
  // The pointers are not owned. They lead into the fixture's disks_, so whoever replaces those
  // disks must build a new opener before the next run.
  std::map<fs::path, FakeDisk*> cards_;
  std::unique_ptr<DeviceOpener> files_ = make_system_device_opener();
};

class MultiFlashJobTest : public ::testing::Test {
 public:
  MultiFlashJobTest() {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    image_ = testing::write_hashed_image(folder_, image_bytes_);
  }
  // A card thread a test left behind may still have a file of the folder open, which Windows
  // will not remove; the folder is then left behind rather than the run ended.
  ~MultiFlashJobTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  Result<std::vector<CardOutcome>> flash(std::vector<std::string> devices,
                                         const std::string& ssid = "home net",
                                         const CardEnded& card_ended = {}) {
    const FlashJobServices services{
        storage_, opener_, events_, shared_, memo_, [](std::string_view) { return std::nullopt; },
        claims_,  limits_};
    return run_multi_flash_job({image_.string(), std::move(devices), {ssid, "pass word", {}}},
                               services, card_ended);
  }

  // The device must be one of kCards: for another name std::find returns the end, and the index 3
  // lies outside disks_. The disk is looked up on each call, so the result is right after disks_
  // has been refilled, but a reference kept from before is not.
  FakeDisk& disk(const std::string& device) {
    return *disks_[static_cast<std::size_t>(std::find(kCards.begin(), kCards.end(), device) -
                                            kCards.begin())];
  }

  // Compares only as many bytes as the image has; what lies behind them on the card is not looked
  // at.
  bool holds_the_image(const std::string& device) {
    return disk(device).contents(0, image_bytes_.size()) == image_bytes_;
  }

  bool header_region_is_zero(const std::string& device) {
    return disk(device).contents(0, FLASH_CHUNK_BYTES) == Bytes(FLASH_CHUNK_BYTES);
  }

  // The offsets the image's passes wrote this card at, in order; the capacity probe's writes
  // before them (its blocks and filler, none at offset 0) are left out.
  std::vector<std::uint64_t> write_offsets(const std::string& device) {
    std::vector<std::uint64_t> offsets;
    for (const testing::Transfer& transfer : disk(device).transfers()) {
      if (transfer.kind == testing::Transfer::Kind::Write &&
          (!offsets.empty() || transfer.offset == 0))
        offsets.push_back(transfer.offset);
    }
    return offsets;
  }

  // Each card's flash-card-ended payload by its device; a card sent twice fails the test.
  std::map<std::string, Json> card_ends() const {
    std::map<std::string, Json> ends;
    for (const auto& event : events_.events()) {
      if (event.name != kFlashCardEndedEvent)
        continue;
      // emplace does not overwrite: for a repeated device it keeps the first payload and returns
      // false, which is what the expectation below catches.
      const bool first =
          ends.emplace(event.payload["device"].get<std::string>(), event.payload).second;
      EXPECT_TRUE(first) << "a card's end was sent twice: " << event.payload.dump();
    }
    return ends;
  }

  // Also asked from transfer hooks while a run is still going, to see whether a card's end is out
  // yet.
  bool card_end_sent(const std::string& device) const { return card_ends().contains(device); }

  // Gives "phase: message" lines and folds neighbouring repeats into one, so many progress events
  // with the same text count once. Events without kCardField are skipped, and the cards command
  // sends none with that field, so this helper suits only runs started by flash().
  std::vector<std::string> card_messages(const std::string& device) const {
    std::vector<std::string> seen;
    for (const auto& event : events_.events()) {
      if (event.payload.value(kCardField, std::string()) != device)
        continue;
      const std::string line = event.payload["phase"].get<std::string>() + ": " +
                               event.payload["message"].get<std::string>();
      if (seen.empty() || seen.back() != line)
        seen.push_back(line);
    }
    return seen;
  }

  // Each test its own folder: ctest runs the tests of this fixture side by side.
  const fs::path folder_ =
      fs::temp_directory_path() / (std::string("varnok-multi-flash-job-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                   "-" + std::to_string(std::random_device{}()));
  // The size sets where the faults bite: 41,943,163 bytes reach past a medium that ends at 30 MiB
  // or wraps at 32 MiB, yet fit on a 64 MiB card. The odd 123 bytes make the last piece of the
  // image a partial one.
  const Bytes image_bytes_ = testing::patterned_bytes(40 * kMiB + 123, 3);
  fs::path image_;
  // Each disk sits behind its own unique_ptr, so its address stays the same for the pointers
  // opener_ keeps.
  std::vector<std::unique_ptr<FakeDisk>> disks_ = [] {
    std::vector<std::unique_ptr<FakeDisk>> disks;
    for (std::size_t i = 0; i < kCards.size(); ++i)
      disks.push_back(std::make_unique<FakeDisk>());
    return disks;
  }();
  // Must be declared after disks_: members are initialised in order of declaration, and this one
  // takes the disks' addresses.
  CardsAndFilesOpener opener_{{{card_path("sdb"), disks_[0].get()},
                               {card_path("sdc"), disks_[1].get()},
                               {card_path("sdd"), disks_[2].get()}}};
  ThreeCardStorage storage_{folder_ / "mounts"};
  testing::RecordingEventSink events_;
  SharedState shared_;
  ChecksumMemo memo_;
  CardClaims claims_;
  CardWaitLimits limits_;
};

TEST_F(MultiFlashJobTest, EveryCardGetsTheImageWithItsHeaderWrittenLast) {
  const auto outcomes = flash(kCards);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 3u);
  for (const CardOutcome& outcome : *outcomes) {
    SCOPED_TRACE(outcome.target_device);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    const fs::path wifi = folder_ / "mounts" / outcome.target_device / "wifi.txt";
    EXPECT_EQ(outcome.result->wifi_file_path, wifi.string());
    std::ifstream file(wifi, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "home net\npass word\n\n");
    EXPECT_TRUE(holds_the_image(outcome.target_device));
    const auto offsets = write_offsets(outcome.target_device);
    EXPECT_EQ(offsets.front(), 0u) << "zeros first in the header's place";
    // The header goes on in transfers from offset 0; nothing after it lies beyond the header.
    const auto header = std::find(offsets.rbegin(), offsets.rend(), 0u);
    EXPECT_TRUE(std::all_of(offsets.rbegin(), header, [](std::uint64_t offset) {
      return offset < 16 * kMiB;
    })) << "the header last";
    EXPECT_EQ(disk(outcome.target_device).flushes(), 3) << "the probe's, the image's, the header's";
    EXPECT_EQ(disk(outcome.target_device).open_handles(), 0);
    EXPECT_EQ(card_messages(outcome.target_device).back(), "done: Flashing completed");
  }
  // One listing; every card measured before the first is cleaned.
  const std::vector<std::string> before_cleaning(storage_.calls.begin(),
                                                 storage_.calls.begin() + 4);
  EXPECT_EQ(before_cleaning,
            (std::vector<std::string>{"enumerate", "path sdb", "path sdc", "path sdd"}));
  EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "enumerate"), 1);
  const auto events = events_.events();
  const auto checksum_events = std::count_if(events.begin(), events.end(), [](const auto& event) {
    return event.payload["message"] == "Validating image checksum";
  });
  EXPECT_EQ(checksum_events, 1) << "the image is checked once for all cards";
}

// sdc fails in a different way in each case, while sdb and sdd must still end with the full image.
TEST_F(MultiFlashJobTest, AFailingCardIsReportedWhileTheOthersFinish) {
  struct Case {
    const char* name;
    std::function<void(MultiFlashJobTest&)> arrange;
    std::string message;
    // Whether the run got as far as cleaning sdc. A card missing from the listing is turned down
    // before that; the other faults show only once the card is written or read.
    bool cleaned;
  };
  // The numbers in the messages follow from the faults. 30 MiB is byte 31,457,280, the first one
  // that cannot be written. Byte 20,000,000 lies inside the image but past its first 16 MiB. For
  // the wrapping card, 32 MiB is 33,554,432 bytes, shown as 33.6 MB, against 67,108,864 reported,
  // shown as 67.1 MB.
  const Case cases[] = {
      {"pulled out before the run",
       [](MultiFlashJobTest& t) { t.storage_.targets.erase(t.storage_.targets.begin() + 1); },
       "Invalid input: selected SD card is no longer available", false},
      // Failed writes are no read-back evidence: a failing card, named with the first offset.
      {"medium ends before the card's reported end",
       [](MultiFlashJobTest& t) { t.disk("sdc").faults().medium_ends_at = 30 * kMiB; },
       "I/O error: cannot write the SD card sdc at byte 31457280: Raw disk returned a short "
       "sector write",
       true},
      {"a byte reads back wrong",
       [](MultiFlashJobTest& t) { t.disk("sdc").faults().corrupt_read_offset = 20'000'000; },
       "Verification failed: mismatch at byte 20000000", true},
      {"wraps at a smaller real capacity",
       [](MultiFlashJobTest& t) { t.disk("sdc").faults().wraps_at = 32 * kMiB; },
       "Invalid input: The SD card sdc is counterfeit: it reports 67.1 MB but keeps only about "
       "33.6 MB. Use a genuine card.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& disk : disks_)
      disk = std::make_unique<FakeDisk>();
    // Refilling disks_ destroyed the old disks, so the opener's pointers are stale until this
    // line.
    opener_ = CardsAndFilesOpener({{card_path("sdb"), disks_[0].get()},
                                   {card_path("sdc"), disks_[1].get()},
                                   {card_path("sdd"), disks_[2].get()}});
    // A new backend brings back the target a case erased and empties the call log, so the counts
    // below cover one run. It has to come before `arrange`, whose changes it would otherwise undo.
    storage_ = ThreeCardStorage(folder_ / "mounts");
    c.arrange(*this);

    const auto outcomes = flash(kCards, "");
    ASSERT_TRUE(outcomes) << outcomes.error().message();
    ASSERT_FALSE((*outcomes)[1].result);
    EXPECT_EQ((*outcomes)[1].result.error().message(), c.message);
    for (const std::size_t other : {0u, 2u}) {
      ASSERT_TRUE((*outcomes)[other].result) << (*outcomes)[other].result.error().message();
      EXPECT_TRUE((*outcomes)[other].result->hotspot_mode);
      EXPECT_TRUE(holds_the_image(kCards[other]));
    }
    EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "clean sdc"),
              c.cleaned ? 1 : 0);
    EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "unmount sdc"), 0);
    if (c.cleaned) {
      EXPECT_TRUE(header_region_is_zero("sdc")) << "a failed card never gets its header";
    }
  }
}

// A card that fails is heard of at once, not with the run's answer: the other cards hold their
// verify pass until its end has been sent (or a few seconds have passed), and finish after it.
TEST_F(MultiFlashJobTest, AFailedCardsEndIsSentWhileTheOthersStillRun) {
  // Found in the verify pass, which all three cards run side by side.
  disk("sdc").faults().corrupt_read_offset = 20'000'000;
  // Atomic because the hooks that raise it belong to different cards, whose verify passes run side
  // by side.
  std::atomic<int> held_until_sent = 0;
  for (const std::string device : {"sdb", "sdd"}) {
    // A std::once_flag cannot be copied, so the lambda holds it through a shared_ptr and stays
    // copyable itself. Each turn of the loop makes a new flag, so each of the two cards waits
    // once, at its first long read.
    disk(device).on_transfer(
        [this, &held_until_sent, once = std::make_shared<std::once_flag>()](const auto& transfer) {
          // The probe reads the card too, in blocks of at most kProbeBlockBytes. Holding a card
          // there would be too early, as sdc's fault shows only in the verify pass.
          if (transfer.kind != testing::Transfer::Kind::Read || transfer.length <= kProbeBlockBytes)
            return;
          std::call_once(*once, [&] {
            // The time limit keeps a broken job from blocking the test: if sdc's end is sent only
            // after all cards are done, the wait runs out, the counter stays below 2 and the test
            // fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!card_end_sent("sdc") && std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Counts only if sdc's end is out while neither good card has ended. The wait may also
            // have stopped at the deadline, so sdc is asked for again.
            if (card_end_sent("sdc") && !card_end_sent("sdb") && !card_end_sent("sdd"))
              ++held_until_sent;
          });
        });
  }
  const FlashJobServices services{storage_, opener_, events_,
                                  shared_,  memo_,   [](std::string_view) { return std::nullopt; }};
  // The second value of each card is the identity the user confirmed. It is left out here, and the
  // cards are accepted without one.
  const StartFlashCardsRequest request{
      image_.string(), {{"sdb", {}}, {"sdc", {}}, {"sdd", {}}}, "home net", "pass word", {}};

  const Result<StartFlashCardsResult> result = run_flash_cards_command(request, services);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(held_until_sent, 2) << "the failed card's end came only with the run's answer";
  const std::map<std::string, Json> ends = card_ends();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.at("sdc"),
            Json::parse(R"({"device":"sdc","ok":false,"error":"Verification failed: mismatch )"
                        R"(at byte 20000000","wifiConfigPath":null,"erased":true})"));
  for (std::size_t card : {0u, 2u}) {
    // The event carries the same fields as the card's entry in the answer, plus `erased`, which
    // the answer does not have. It is added to the expected value before the two are compared.
    Json expected = encode(result->cards[card]);
    expected["erased"] = true;
    EXPECT_EQ(ends.at(kCards[card]), expected) << "the end as the answer gives it";
    EXPECT_TRUE(result->cards[card].ok);
  }
}

// A card that stops answering in its cleaning or its capacity probe fails alone: neither the stall
// limit nor a cancel waits for it, the others do not wait for it to start, and each sound card's
// end is told as soon as that card is done. Its thread keeps the card's claim until the system
// returns.
TEST_F(MultiFlashJobTest, ACardThatHangsBeforeItsImageFailsAloneAndKeepsItsClaim) {
  struct Case {
    const char* name;
    bool in_cleaning;
    CardWaitLimits limits;
    bool cancel_while_hung;
    bool alone = false;
  };
  // Long enough that a good card's transfer never reaches it on a busy or instrumented build.
  const CardWaitLimits stall_limit{2s};
  const Case cases[] = {
      {"probe, the stall limit", false, stall_limit, false},
      {"probe, a cancel", false, {}, true},
      {"cleaning, the stall limit", true, stall_limit, false},
      {"cleaning, a cancel", true, {}, true},
      {"probe of a card flashed alone, the stall limit", false, stall_limit, false, true},
      {"cleaning of a card flashed alone, a cancel", true, {}, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits_ = c.limits;
    for (auto& disk : disks_)
      disk = std::make_unique<FakeDisk>();
    opener_ = CardsAndFilesOpener({{card_path("sdb"), disks_[0].get()},
                                   {card_path("sdc"), disks_[1].get()},
                                   {card_path("sdd"), disks_[2].get()}});
    storage_ = ThreeCardStorage(folder_ / "mounts");
    shared_.flash_cancel.clear();
    const auto hang = std::make_shared<testing::TransferHang>(testing::Transfer::Kind::Write);
    if (c.in_cleaning) {
      storage_.on_clean = [hang](std::string_view device) {
        if (device == "sdc")
          hang->pass(testing::Transfer::Kind::Write);
      };
    } else {
      disk("sdc").faults().hang = hang;
    }
    const testing::ClaimWatch claim;
    claims_ = {{"sdc", claim.claim()}};
    // Each card's thread tells its own end.
    std::mutex heard_mutex;
    std::map<std::string, bool> done_while_hung;
    const CardEnded heard = [&](const CardOutcome& ended) {
      const bool done = ended.result.has_value() && hang->is_hanging();
      const std::lock_guard lock(heard_mutex);
      done_while_hung[ended.target_device] = done;
    };

    const std::vector<std::string> devices = c.alone ? std::vector<std::string>{"sdc"} : kCards;
    auto job = std::async(std::launch::async,
                          [this, &heard, &devices] { return flash(devices, "", heard); });
    ASSERT_TRUE(hang->wait_until_hanging(kHang));
    if (c.cancel_while_hung)
      shared_.flash_cancel.request();
    if (job.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "the job still waits for the hung card";
      hang->release();
      job.wait();
      return;
    }
    const auto outcomes = job.get();
    claims_.clear();

    ASSERT_TRUE(outcomes) << outcomes.error().message();
    const CardOutcome& hung = (*outcomes)[c.alone ? 0 : 1];
    ASSERT_FALSE(hung.result);
    // After a cancel the card may yet answer: it is canceled, not dead.
    if (c.cancel_while_hung) {
      EXPECT_EQ(hung.result.error().message(),
                "Flashing canceled by user. The SD card /dev/card-sdc is still finishing a write; "
                "wait before you pull it out.");
    } else {
      EXPECT_TRUE(hung.result.error().message().starts_with(
          "I/O error: The SD card /dev/card-sdc stopped responding: a transfer has not returned "
          "for"))
          << hung.result.error().message();
    }
    EXPECT_TRUE(hung.erased);
    EXPECT_TRUE(hang->is_hanging()) << "the job ended only once the card answered";
    for (const std::size_t other :
         c.alone ? std::vector<std::size_t>{} : std::vector<std::size_t>{0, 2}) {
      const Result<StartFlashResult>& result = (*outcomes)[other].result;
      if (c.cancel_while_hung) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::FlashCanceled);
      } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(holds_the_image(kCards[other]));
        EXPECT_TRUE(done_while_hung[kCards[other]]) << "a sound card was told with the hung one";
      }
    }
    EXPECT_FALSE(claim.released()) << "the claim went while the hung card may still write";
    hang->release();
    EXPECT_TRUE(claim.released_within(kHang)) << "the card's thread never let go of the card";
  }
}

// Holds every card at its first write of the image's pass until all of them have reached theirs,
// then cancels: whatever the scheduler does, no card is still probing or already past its write
// pass when the cancel lands.
class WritePassGate {
 public:
  WritePassGate(std::size_t cards, CancelFlag& cancel) : waiting_for_(cards), cancel_(cancel) {}

  void arrive() {
    std::unique_lock lock(mutex_);
    if (--waiting_for_ == 0) {
      cancel_.request();
      all_arrived_.notify_all();
      return;
    }
    if (!all_arrived_.wait_for(lock, kHang, [this] { return waiting_for_ == 0; }))
      ADD_FAILURE() << "a card never began its write pass";
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t waiting_for_;
  CancelFlag& cancel_;
};

TEST_F(MultiFlashJobTest, CancelStopsEveryCard) {
  WritePassGate gate(kCards.size(), shared_.flash_cancel);
  for (const std::string& device : kCards) {
    disk(device).on_transfer(
        [&gate, once = std::make_shared<std::once_flag>()](const testing::Transfer& transfer) {
          // The image's pass begins at offset 0, where the capacity probe writes nothing.
          if (transfer.kind == testing::Transfer::Kind::Write && transfer.offset == 0)
            std::call_once(*once, [&] { gate.arrive(); });
        });
  }
  const auto outcomes = flash(kCards);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  for (const CardOutcome& outcome : *outcomes) {
    SCOPED_TRACE(outcome.target_device);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::FlashCanceled);
    EXPECT_TRUE(header_region_is_zero(outcome.target_device));
    EXPECT_EQ(disk(outcome.target_device).flushes(), 1) << "the probe's; stopped in the write pass";
  }
  EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "rescan"), 0);
}

// A sound card whose pace falls off a cliff (its cache is full) is judged by its recent pace and
// the slowest pace a card that answers keeps: a cancel during its first slow transfer waits for it
// and cancels the card, instead of calling it dead.
TEST_F(MultiFlashJobTest, ACardThatSlowsDownIsCanceledNotCalledDead) {
  disk("sdc").on_transfer(
      [this, once = std::make_shared<std::once_flag>()](const testing::Transfer& transfer) {
        if (transfer.kind != testing::Transfer::Kind::Write || transfer.length < 4 * kMiB)
          return;
        std::call_once(*once, [this] {
          shared_.flash_cancel.request();
          // 4 MiB at about 1.7 MB/s, after every earlier transfer went at memory speed.
          std::this_thread::sleep_for(2500ms);
        });
      });
  const auto outcomes = flash(kCards);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  for (const CardOutcome& outcome : *outcomes) {
    SCOPED_TRACE(outcome.target_device);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message(), "Flashing canceled by user.");
    EXPECT_TRUE(header_region_is_zero(outcome.target_device));
  }
}

// Each card is cleaned on its own thread; a cancel while some are cleaned and another is not yet
// must not hide which are blank. Held by construction: sdc's cleaning brings the cancel once
// sdb's has begun, sdb's waits for it, and sdd takes its lock only after it.
TEST_F(MultiFlashJobTest, ACancelWhileCardsAreCleanedSaysWhichAreBlank) {
  const auto eventually = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const auto canceled = [this] { return shared_.flash_cancel.is_requested(); };
  std::atomic<bool> first_cleaning = false;
  storage_.on_clean = [&](std::string_view device) {
    if (device == "sdc") {
      eventually([&] { return first_cleaning.load(); });
      shared_.flash_cancel.request();
    } else {
      first_cleaning = true;
      eventually(canceled);
    }
  };
  storage_.on_lock = [&](std::string_view device) {
    if (device == "sdd")
      eventually(canceled);
  };
  const auto outcomes = flash(kCards);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  const bool erased[] = {true, true, false};
  for (std::size_t card = 0; card < kCards.size(); ++card) {
    SCOPED_TRACE(kCards[card]);
    const CardOutcome& outcome = (*outcomes)[card];
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::FlashCanceled);
    EXPECT_EQ(outcome.erased, erased[card]);
    EXPECT_TRUE(disks_[card]->transfers().empty());
  }
  EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "clean sdd"), 0);
}

TEST_F(MultiFlashJobTest, MoreCardsThanOneRunTakesAreRefused) {
  std::vector<std::string> devices;
  // The `<=` gives one name more than allowed: with the limit of 16 from the message, 17 names
  // from "sdb" to "sdr". Most are not in the listing, which does not matter, because the count is
  // checked before the storage is asked anything.
  for (std::size_t card = 0; card <= kMaxCardsPerRun; ++card)
    devices.push_back("sd" + std::string(1, static_cast<char>('b' + card)));
  const auto outcomes = flash(devices);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().message(),
            "Invalid input: at most 16 SD cards can be flashed in one run");
  EXPECT_EQ(storage_.calls, std::vector<std::string>{});
}

TEST_F(MultiFlashJobTest, TwoTargetsNamingOneCardAreRefused) {
  const std::vector<std::vector<std::string>> cases = {{"sdb", "sdc", "sdb"}, {"sdb", "mmcblk0"}};
  // Listed as a target of its own, so the second case cannot end as a card that is no longer
  // available. Only the path it shares with sdb shows that both names mean one card.
  storage_.targets.push_back({"mmcblk0", "Built-in reader", 64 * kMiB, StorageKind::SdCard});
  for (const auto& devices : cases) {
    SCOPED_TRACE(::testing::PrintToString(devices));
    const auto outcomes = flash(devices);
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(outcomes.error().message().find("is named twice"), std::string::npos);
    EXPECT_EQ(std::count_if(storage_.calls.begin(), storage_.calls.end(),
                            [](const std::string& call) { return call.starts_with("clean"); }),
              0);
    EXPECT_TRUE(disks_[0]->transfers().empty());
  }
}

// The window's command: each card answers for itself, a card whose identity changed since the
// user confirmed it is refused alone, and each card's events name it by its `device`.
TEST_F(MultiFlashJobTest, TheCardsCommandAnswersEveryCardAndNamesItsEvents) {
  storage_.targets[0].identity = "seq:1";
  // The request below confirms sdc as "seq:2", so this value stands for a card swapped after the
  // user chose it. sdb's identity matches and its flash goes ahead.
  storage_.targets[1].identity = "seq:9";
  const FlashJobServices services{storage_, opener_, events_,
                                  shared_,  memo_,   [](std::string_view) { return std::nullopt; }};
  const StartFlashCardsRequest request{
      image_.string(), {{"sdb", "seq:1"}, {"sdc", "seq:2"}}, "home net", "pass word", {}};

  const Result<StartFlashCardsResult> result = run_flash_cards_command(request, services);

  ASSERT_TRUE(result) << result.error().message();
  const fs::path wifi = folder_ / "mounts" / "sdb" / "wifi.txt";
  EXPECT_EQ(
      encode(*result),
      Json::parse(
          R"({"cards":[{"device":"sdb","ok":true,"error":null,"wifiConfigPath":)" +
          Json(wifi.string()).dump() +
          R"(},{"device":"sdc","ok":false,"error":"Invalid input: The SD card sdc changed since it )"
          R"(was listed; select it again.","wifiConfigPath":null}]})"));
  EXPECT_TRUE(holds_the_image("sdb"));
  EXPECT_TRUE(disk("sdc").transfers().empty()) << "a changed card is left untouched";
  std::set<std::string> named;
  for (const auto& event : events_.events()) {
    EXPECT_FALSE(event.payload.contains(kCardField));
    // The event's name is checked because the refused sdc also has a `device` in its
    // flash-card-ended event. Without that check it would land in the set although it made no
    // progress.
    if (event.name == kFlashProgressEvent && event.payload.contains("device"))
      named.insert(event.payload["device"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{"sdb"})) << "the refused card has no progress";
  EXPECT_EQ(card_ends().at("sdc"),
            Json::parse(R"({"device":"sdc","ok":false,"error":"Invalid input: The SD card sdc )"
                        R"(changed since it was listed; select it again.","wifiConfigPath":null,)"
                        R"("erased":false})"));

  // A missing image concerns every card alike, so the command itself returns the error instead of
  // an answer with one failed entry per card.
  const StartFlashCardsRequest no_image{
      (folder_ / "varnok-1.0-0000000000000000.img").string(), {{"sdb", std::nullopt}}, "", "", {}};
  const Result<StartFlashCardsResult> refused = run_flash_cards_command(no_image, services);
  ASSERT_FALSE(refused) << "no card could start";
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImageNotFound);
}

}  // namespace
}  // namespace varnok
