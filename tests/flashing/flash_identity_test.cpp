#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "core/flashing/flash_job.h"
#include "core/flashing/multi_flash_job.h"
#include "core/storage/disk_identity.h"
#include "support/fake_block_device.h"
#include "support/hashed_image_file.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCardSize = 64ull * 1024 * 1024;  // the fake disk's default capacity

// A reader whose card the test can swap for another of the same size: the listing and every
// handle opened afterwards show the medium that is in the reader at that moment.
class Reader {
 public:
  explicit Reader(std::uint64_t sequence) : sequence_(sequence) {}

  std::uint64_t sequence() const { return sequence_; }
  void swap_card() { ++sequence_; }
  std::string identity() const {
    if (fallback_serial_)
      return fallback_disk_identity("8:16", kCardSize, *fallback_serial_);
    return handles_tell_
               ? sequence_disk_identity(sequence_, kCardSize)
               : "uid:CARD-" + std::to_string(sequence_) + ":" + std::to_string(kCardSize);
  }
  // A Linux kernel without sequence numbers: the reader's device number, the size and the
  // card's own serial where it reports one.
  void names_by_device_number(std::string medium_serial) {
    handles_tell_ = false;
    fallback_serial_ = std::move(medium_serial);
  }
  // Windows handles cannot name their medium; only a fresh listing can.
  void handles_cannot_tell() { handles_tell_ = false; }
  bool handles_tell() const { return handles_tell_; }

 private:
  std::uint64_t sequence_;
  bool handles_tell_ = true;
  std::optional<std::string> fallback_serial_;
};

// Passes transfers on to the fake disk's handle and answers the question about the medium itself.
// It keeps a reference to the Reader, so even a handle opened before a swap reports the new card
// afterwards.
class ReaderDevice final : public BlockDevice {
 public:
  ReaderDevice(std::unique_ptr<BlockDevice> inner, const Reader& reader)
      : inner_(std::move(inner)), reader_(reader) {}
  IoResult<DeviceMeasurements> measure() override { return inner_->measure(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    return inner_->read_at(offset, buffer);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    return inner_->write_at(offset, bytes);
  }
  IoResult<void> flush() override { return inner_->flush(); }
  IoResult<std::optional<std::uint64_t>> medium_sequence() override {
    // Not knowing the medium is a successful answer with an empty optional, not an error.
    if (!reader_.handles_tell())
      return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(reader_.sequence());
  }

 private:
  std::unique_ptr<BlockDevice> inner_;
  const Reader& reader_;
};

// Opens the same fake disk whichever card is in the reader. before_open runs first, so a swap made
// there is already in effect for the handle being opened. A failed open is returned as it is.
class ReaderOpener final : public DeviceOpener {
 public:
  ReaderOpener(testing::FakeDisk& disk, Reader& reader) : disk_(disk), reader_(reader) {}
  std::function<void()> before_open;

  IoResult<std::unique_ptr<BlockDevice>> open(const fs::path& path, DeviceAccess access) override {
    if (before_open)
      before_open();
    auto device = disk_.opener().open(path, access);
    if (!device)
      return device;
    return std::make_unique<ReaderDevice>(std::move(*device), reader_);
  }

 private:
  testing::FakeDisk& disk_;
  Reader& reader_;
};

// Lists one card named sdb and logs the calls the tests look at. The raw path, rescan and
// elevation calls succeed without a log entry; the two partition calls fail, so a hotspot flash
// that reached for the partition would meet an error.
class ReaderStorage final : public StorageBackend {
 public:
  explicit ReaderStorage(Reader& reader) : reader_(reader) {}
  std::vector<std::string> calls;
  std::function<void()> on_enumerate;

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override {
    calls.push_back("enumerate");
    // The hook runs before the entry is built, so a swap made in it shows in this very listing.
    if (on_enumerate)
      on_enumerate();
    return std::vector<FlashTarget>{
        {"sdb", "Card Reader", kCardSize, StorageKind::SdCard, reader_.identity()}};
  }
  Result<fs::path> raw_device_path(std::string_view) override { return fs::path("/dev/fake-disk"); }
  CleanStatus clean_disk(std::string_view device) override {
    calls.push_back("clean " + std::string(device));
    return {};
  }
  Status rescan_disks() override { return {}; }
  Result<PartitionId> find_fat_partition(std::string_view) override {
    return fail(AppError::invalid_input("unused in hotspot mode"));
  }
  Result<fs::path> mount_partition(const PartitionId&) override {
    return fail(AppError::invalid_input("unused in hotspot mode"));
  }
  Status safely_unmount(std::string_view device) override {
    calls.push_back("unmount " + std::string(device));
    return {};
  }
  void pin_target(std::string_view device, const std::string& identity) override {
    calls.push_back("pin " + std::string(device) + " " + identity);
  }
  void forget_target(std::string_view device) override {
    calls.push_back("forget " + std::string(device));
  }
  Result<bool> is_process_elevated() override { return true; }
  Result<RelaunchOutcome> relaunch_as_admin() override { return RelaunchOutcome::AlreadyElevated; }

  bool cleaned() const { return std::find(calls.begin(), calls.end(), "clean sdb") != calls.end(); }

 private:
  Reader& reader_;
};

// The cases below act on the machine from lambdas, so its parts are public.
class FlashIdentityTest : public ::testing::Test {
 public:
  FlashIdentityTest() {
    fs::create_directories(folder_);
    std::vector<std::byte> bytes(3 * 1024 * 1024);
    std::mt19937 random(11);
    for (std::byte& byte : bytes)
      byte = static_cast<std::byte>(random());
    image_ = testing::write_hashed_image(folder_, bytes);
  }
  ~FlashIdentityTest() override { fs::remove_all(folder_); }

  // The last service looks up environment variables and finds none, so no forced failure can be
  // switched on from outside.
  FlashJobServices services() {
    return {storage_, opener_, events_,
            shared_,  memo_,   [](std::string_view) {
              return std::optional<std::string>(); }};
  }

  Result<StartFlashResult> flash(std::optional<std::string> identity) {
    return run_flash_job({image_.string(), "sdb", "", "", std::nullopt, std::move(identity)},
                         services());
  }

  // Counts a write of any sort since the last clear_transfers(), not just image bytes, so a
  // capacity probe on the wrong card would show as well.
  bool card_written() const {
    return std::any_of(
        disk_.transfers().begin(), disk_.transfers().end(),
        [](const testing::Transfer& t) { return t.kind == testing::Transfer::Kind::Write; });
  }

  const fs::path folder_ =
      fs::temp_directory_path() / ("varnok-identity-" + std::to_string(std::random_device{}()));
  fs::path image_;
  // The opener and the storage keep references to this object. The cases below reset it by
  // assignment, which leaves those references valid.
  Reader reader_{41};
  testing::FakeDisk disk_;
  ReaderOpener opener_{disk_, reader_};
  ReaderStorage storage_{reader_};
  testing::RecordingEventSink events_;
  SharedState shared_;
  ChecksumMemo memo_;
};

// The card in the reader may change at any moment between the user's confirmation and the last
// handle the job opens; each case swaps it at another moment.
TEST_F(FlashIdentityTest, AnotherCardUnderTheSameNameIsNeverWritten) {
  const std::string changed =
      "Invalid input: The SD card sdb changed since it was listed; select it again.";
  struct Case {
    const char* name;
    bool windows_handles;
    // When the swap happens; the request carries the identity listed before it.
    std::function<void(FlashIdentityTest&)> arrange;
    // When false, the request carries no identity and the job takes the card it finds in its own
    // listing.
    bool request_names_identity;
    std::string error;  // empty: the flash succeeds
    // True together with an error means that the swap was noticed after cleaning but still before
    // a write.
    bool cleaned;
  };
  const Case cases[] = {
      {"the confirmed card is still there", false, [](FlashIdentityTest&) {}, true, "", true},
      {"swapped while the prompt was open: same name and size, new identity", false,
       [](FlashIdentityTest& t) { t.reader_.swap_card(); }, true, changed, false},
      {"no identity in the request: the card found at start is flashed", false,
       [](FlashIdentityTest& t) { t.reader_.swap_card(); }, false, "", true},
      {"swapped after the job's listing, before the size probe", false,
       [](FlashIdentityTest& t) {
         // The job's listing must still show the old card, so the swap waits for the first open
         // that follows it.
         t.storage_.on_enumerate = [&t] {
           t.storage_.on_enumerate = nullptr;
           t.opener_.before_open = [&t] {
             t.opener_.before_open = nullptr;
             t.reader_.swap_card();
           };
         };
       },
       true, changed, false},
      {"swapped right before the write opens the card", false,
       [](FlashIdentityTest& t) {
         t.opener_.before_open = [&t] {
           // The first open is the size probe; the second is the write.
           t.opener_.before_open = [&t] {
             t.opener_.before_open = nullptr;
             t.reader_.swap_card();
           };
         };
       },
       true, changed, true},
      {"handles cannot tell (Windows): a fresh listing before cleaning does", true,
       [](FlashIdentityTest& t) {
         // Captured by value in a mutable lambda, so the count lives in the stored hook and
         // carries on from listing to listing: at 1 and 2 the card is unchanged, at 3 the listing
         // already shows the new one.
         int listings = 0;
         t.storage_.on_enumerate = [&t, listings]() mutable {
           // The job's own listing, the size probe's check, then the one before cleaning.
           if (++listings == 3)
             t.reader_.swap_card();
         };
       },
       true, changed, false},
      {"handles cannot tell (Windows): a fresh listing after opening the card does", true,
       [](FlashIdentityTest& t) {
         t.storage_.on_enumerate = [&t] {
           // cleaned() is true from the clean call on, so the first listing after it swaps the
           // card. Further listings would swap again, but each new sequence still differs from the
           // confirmed one.
           if (t.storage_.cleaned())
             t.reader_.swap_card();
         };
       },
       true, changed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader_ = Reader(41);
    if (c.windows_handles)
      reader_.handles_cannot_tell();
    storage_.calls.clear();
    storage_.on_enumerate = nullptr;
    opener_.before_open = nullptr;
    disk_.clear_transfers();
    // Taken after the Reader is reset and before the swap is arranged: this is the card the user
    // confirmed. A case that swaps at once thus sends the identity of 41 while the reader already
    // holds 42.
    const std::string listed = reader_.identity();
    c.arrange(*this);
    const Result<StartFlashResult> result =
        flash(c.request_names_identity ? std::optional(listed) : std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_TRUE(card_written());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(card_written()) << "no byte may reach another card";
    }
    EXPECT_EQ(storage_.cleaned(), c.cleaned);
    // Whatever happened, the backend forgets every card it was pinned to when the job ends.
    const auto calls_starting = [&](const std::string& prefix) {
      return std::count_if(storage_.calls.begin(), storage_.calls.end(),
                           [&](const std::string& call) { return call.starts_with(prefix); });
    };
    // The counts also agree when a job fails before it pins anything, 0 against 0.
    EXPECT_EQ(calls_starting("pin "), calls_starting("forget "));
  }
}

// Without sequence numbers, a card that reports no serial cannot be told from another of the same
// size in the same reader: the user is told so before the card is cleaned.
TEST_F(FlashIdentityTest, AWeakIdentityIsToldToTheUser) {
  const std::string weak =
      "This system cannot tell this SD card from another of the same size in the same reader: do "
      "not swap cards until the flash has ended";
  for (const auto& [serial, told] : {std::pair{"", true}, std::pair{"0x1b534d4542", false}}) {
    SCOPED_TRACE(serial);
    reader_ = Reader(41);
    reader_.names_by_device_number(serial);
    const std::size_t before = events_.events().size();
    ASSERT_TRUE(flash(reader_.identity()));
    const auto events = events_.events();
    const bool said =
        std::any_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                    [&](const auto& event) { return event.payload["message"] == weak; });
    EXPECT_EQ(said, told);
  }
}

// With no identity in the request, the pin has to come from the job's own listing: sequence 41, as
// the fixture's reader starts.
TEST_F(FlashIdentityTest, TheBackendIsPinnedToTheMediumTheJobListed) {
  ASSERT_TRUE(flash(std::nullopt));
  EXPECT_NE(std::find(storage_.calls.begin(), storage_.calls.end(),
                      "pin sdb " + sequence_disk_identity(41, kCardSize)),
            storage_.calls.end());
}

TEST_F(FlashIdentityTest, OneChangedCardFailsAloneInARunOfSeveral) {
  // The identity the prompt showed is older than the card now in the reader.
  MultiFlashRequest request{image_.string(), {"sdb"}, {"", "", std::nullopt}};
  // Sequence 40 against the reader's 41 at equal size, so the sequence alone gives the change
  // away.
  request.target_identities = {sequence_disk_identity(40, kCardSize)};
  const auto outcomes = run_multi_flash_job(request, services());
  // The run as a whole succeeds; the failure sits in the outcome of its one card.
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 1u);
  ASSERT_FALSE(outcomes->front().result);
  EXPECT_EQ(outcomes->front().result.error().message(),
            "Invalid input: The SD card sdb changed since it was listed; select it again.");
  EXPECT_FALSE(storage_.cleaned());
  EXPECT_FALSE(card_written());
}

}  // namespace
}  // namespace varnok
