/*
 * Runs the write-and-verify step against a fake disk and in-memory or real image files, and checks
 * the card's bytes, the progress events, the error messages and the number of flushes and
 * openings. The order under test is: write everything but the header, flush, verify that part
 * against the digests of the checksum pass, then write, flush and verify the header. The fixture
 * holds the disk, event sink, cancel flag and environment that services() lends to a flash, so a
 * case arranges faults there before it calls flash() or flash_file(). A flash that fails must
 * leave the header area zero.
 */
#include "core/flashing/write_and_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "core/flashing/flash_steps.h"
#include "image/image_fixtures.h"
#include "support/fake_block_device.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::FakeDisk;
using testing::FakeDiskConfig;
using testing::MemoryImage;
using testing::patterned_bytes;
using testing::ReaderBehaviour;
using testing::Transfer;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The offsets in the tables assume chunks of 16 MiB: the second starts at byte 16777216 and the
// third at 33554432, so an image of 40 MiB spans three chunks and byte 20,000,000 lies in the
// second.
constexpr std::uint64_t kChunk = FLASH_CHUNK_BYTES;

// One progress event in a form that can be compared as a whole; both counts are in bytes.
struct Event {
  std::string phase;
  std::string message;
  std::uint64_t done;
  std::uint64_t total;
  bool operator==(const Event&) const = default;
};

// Lets GoogleTest print readable events when two lists differ.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.phase << " '" << e.message << "' " << e.done << "/" << e.total;
}

// Also true for an empty range, so callers must ask for the bytes they mean to check.
bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

class WriteAndVerifyTest : public ::testing::Test {
 public:
  // A fresh disk and a fresh event record for one case of a table.
  void use_disk(FakeDiskConfig config) {
    // Faults and callbacks belong to the disk object, so they must be set after this call; those
    // of the case before go with the old disk.
    disk_ = std::make_unique<FakeDisk>(config);
    sink_ = std::make_unique<testing::RecordingEventSink>();
  }

  // `digests` are those of the image the checksum pass read; by default, the image as it is.
  Status flash(MemoryImage& image, std::uint64_t size,
               std::shared_ptr<const ChunkDigests> digests = nullptr) {
    // A test that passes its own digests plays an image that changed after its checksum was
    // computed.
    if (!digests)
      digests = image.digests();
    return write_and_verify_image(image.factory(), size, digests, disk_->path(), services());
  }

  // The image file at `path` as the flash job handles it: opened and checked against its name,
  // then `between` (the moment after the checksum pass), then written and verified.
  Status flash_file(const std::filesystem::path& path, ChecksumMemo& memo,
                    const std::function<void()>& between) {
    // Counts only the openings by path. The write pass below reads through the handle that
    // validation returned, so the count stays at 1 for a whole flash.
    const ImageOpener counted = [this](const std::filesystem::path& opened) {
      ++image_openings_;
      return open_image_handle(opened);
    };
    const Result<ValidatedImage> image =
        validate_image(path.string(), counted, *sink_, cancel_, memo);
    // A file that fails validation ends here, before `between` runs and before the disk is
    // touched.
    if (!image)
      return fail(image.error());
    between();
    // The source is captured by value, so each reader the engine asks for is made over the handle
    // opened for the checksum pass, not over whatever the path names by then.
    return write_and_verify_image([source = image->source] { return open_image_reader(source); },
                                  image->size, image->digests, disk_->path(), services());
  }

  // Lends references to the fixture's members, so the disk and the sink must not be replaced while
  // a flash runs. The lookup reads environment_ at the time of the call.
  EngineServices services() {
    return {testing::borrowed(disk_->opener()), *sink_, cancel_,
            [this](std::string_view name) -> std::optional<std::string> {
              const auto found = environment_.find(std::string(name));
              if (found == environment_.end())
                return std::nullopt;
              return found->second;
            }};
  }

  std::vector<Event> events() const {
    std::vector<Event> result;
    for (const auto& event : sink_->events()) {
      EXPECT_EQ(event.name, "flash-progress");
      const Json& p = event.payload;
      result.push_back({p["phase"], p["message"], p["bytesWritten"], p["totalBytes"]});
    }
    return result;
  }

  // Counts every write transfer, those that clear the header included.
  std::size_t writes() const {
    return static_cast<std::size_t>(
        std::count_if(disk_->transfers().begin(), disk_->transfers().end(),
                      [](const Transfer& t) { return t.kind == Transfer::Kind::Write; }));
  }

  std::unique_ptr<FakeDisk> disk_ = std::make_unique<FakeDisk>();
  std::unique_ptr<testing::RecordingEventSink> sink_ =
      std::make_unique<testing::RecordingEventSink>();
  CancelFlag cancel_;
  std::map<std::string, std::string> environment_;
  int image_openings_ = 0;
};

// The events of a flash without faults, in order. The verify pass skips the header, so `verified`
// ends at most at size - header. For 40 MiB + 123 bytes the header step then starts at 24 MiB +
// 123; for an image of one chunk or less it starts at 0.
std::vector<Event> successful_events(std::uint64_t size, std::vector<std::uint64_t> written,
                                     std::vector<std::uint64_t> verified) {
  const std::uint64_t header = std::min(size, kChunk);
  std::vector<Event> events{{"flash", "Writing image to SD card", 0, size}};
  for (std::uint64_t done : written)
    events.push_back({"flash", "Writing image to SD card", done, size});
  events.push_back({"flush", "Flushing written image to SD card", size, size});
  events.push_back({"verify", "Verifying written image", 0, size});
  for (std::uint64_t done : verified)
    events.push_back({"verify", "Verifying written image", done, size});
  events.push_back({"flush", "Writing and flushing the image header", size, size});
  events.push_back({"verify", "Verifying the image header", size - header, size});
  events.push_back({"verify", "Image verification completed", size, size});
  return events;
}

TEST_F(WriteAndVerifyTest, WritesTheHeaderLastAndVerifiesEveryByte) {
  struct Case {
    std::uint64_t size;
    std::uint32_t sector;
    std::size_t max_read;
    std::vector<std::uint64_t> written;
    std::vector<std::uint64_t> verified;
  };
  // No limit on a single read; the smaller values in the table make the reader return short reads,
  // which the writer must gather into full chunks.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  const std::uint64_t odd = 40 * kMiB + 123;
  // The sizes lie just below, at and above one chunk, and some are no multiple of the sector: 700
  // bytes need two sectors of 512. For an image that ends one byte past the header, no progress
  // event is expected between the start of the verify pass and the header step.
  const Case cases[] = {
      {kChunk - 1, 512, kWhole, {kChunk - 1}, {}},
      {kChunk, 4096, kWhole, {kChunk}, {}},
      {kChunk + 1, 512, 1000, {kChunk, kChunk + 1}, {}},
      {kChunk + 1, 4096, kWhole, {kChunk, kChunk + 1}, {}},
      {odd, 4096, 3 * kMiB, {kChunk, 2 * kChunk, odd}, {kChunk, odd - kChunk}},
      {700, 512, kWhole, {700}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, sector " << c.sector);
    // A disk of 48 MiB holds the largest case, 40 MiB + 123 bytes.
    use_disk({c.sector, c.sector, c.sector, 48 * kMiB, std::nullopt});
    MemoryImage image(patterned_bytes(c.size, 5), ReaderBehaviour{c.max_read, std::nullopt});

    const Status status = flash(image, c.size);
    ASSERT_TRUE(status) << status.error().message();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(disk_->contents(0, c.size) == image.content());
    EXPECT_EQ(events(), successful_events(c.size, c.written, c.verified));

    // Searches backwards for the last write. The iterator is used without a check, which holds
    // because a successful flash has written something.
    const Transfer& last_write =
        *std::find_if(disk_->transfers().rbegin(), disk_->transfers().rend(),
                      [](const Transfer& t) { return t.kind == Transfer::Kind::Write; });
    EXPECT_LT(last_write.offset, std::min(c.size, kChunk)) << "the header is written last";
    // The disk is first opened read-only to probe it and then once for both writing and reading
    // back.
    EXPECT_EQ(disk_->openings(),
              (std::vector{DeviceAccess::ProbeReadOnly, DeviceAccess::ReadWriteUnbuffered}));
    EXPECT_EQ(disk_->open_handles(), 0);
    // One flush follows the body and one the header.
    EXPECT_EQ(disk_->flushes(), 2);
    EXPECT_EQ(image.openings(), 1) << "the verify pass holds the card to the digests alone";
  }
}

TEST_F(WriteAndVerifyTest, ACorruptByteIsNamedByItsImageOffset) {
  struct Case {
    std::uint64_t offset;
    const char* last_message;
  };
  // Byte 20,000,000 is found by the verify pass, byte 100 only once the header has been written
  // and read back, which the last progress message shows.
  const Case cases[] = {{20'000'000, "Verifying written image"},
                        {100, "Verifying the image header"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    use_disk({});
    disk_->faults().corrupt_read_offset = c.offset;
    MemoryImage image(patterned_bytes(40 * kMiB));
    const Status status = flash(image, 40 * kMiB);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Verification failed: mismatch at byte " + std::to_string(c.offset));
    EXPECT_EQ(events().back().message, c.last_message);
    EXPECT_EQ(disk_->open_handles(), 0);
  }
}

TEST_F(WriteAndVerifyTest, AFlashStoppedBeforeTheHeaderStepLeavesItZero) {
  const std::uint64_t size = 40 * kMiB;
  struct Case {
    const char* name;
    std::function<void(WriteAndVerifyTest&)> arrange;
    std::string message;
    std::size_t writes;  // 0: not checked
  };
  // Each entry stops the flash at a different point before the header step. The forced failure
  // uses the value "0" on purpose: a switch counts as set by being present, whatever it says.
  const Case cases[] = {
      {"cancel during the write pass",
       [](WriteAndVerifyTest& t) {
         // The request comes with the first transfer, so that one write may finish and no second
         // may follow.
         t.disk_->on_transfer([&t](const Transfer&) { t.cancel_.request(); });
       },
       "Flashing canceled by user.", 1},
      {"cancel during the verify pass",
       [](WriteAndVerifyTest& t) {
         // One flush done means the body is written and the header is not, so a read at that point
         // belongs to the verify pass.
         t.disk_->on_transfer([&t](const Transfer& transfer) {
           if (transfer.kind == Transfer::Kind::Read && t.disk_->flushes() == 1)
             t.cancel_.request();
         });
       },
       "Flashing canceled by user.", 0},
      {"forced verification failure",
       [](WriteAndVerifyTest& t) { t.environment_["VARNOK_FORCE_VERIFY_FAIL"] = "0"; },
       "Verification failed: Forced verification failure for test.", 0},
      {"mismatch after the header",
       [](WriteAndVerifyTest& t) { t.disk_->faults().corrupt_read_offset = 20'000'000; },
       "Verification failed: mismatch at byte 20000000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_disk({});
    // One fixture object serves the whole table. A cancel request or a switch left from the case
    // before would stop this flash too, so both are cleared before arrange() sets its own.
    cancel_.clear();
    environment_.clear();
    c.arrange(*this);
    MemoryImage image(patterned_bytes(size));
    const Status status = flash(image, size);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_TRUE(all_zero(disk_->contents(0, kChunk))) << "the header region must stay zero";
    if (c.writes != 0) {
      EXPECT_EQ(writes(), c.writes) << "no chunk is written after the cancel request";
    }
    EXPECT_EQ(disk_->open_handles(), 0);
  }
}

// A counterfeit card whose offsets wrap less than a chunk before the image ends keeps the
// image's last bytes in the header area: the verify pass reads them back right, and only the
// header written over them shows the card cannot hold the image.
TEST_F(WriteAndVerifyTest, ACardThatWrapsIntoTheHeaderAreaFailsAtTheFirstLostByte) {
  struct Case {
    std::uint64_t size;
    std::uint64_t real_capacity;
  };
  // Each image passes the real capacity by less than a chunk. With 48 MiB on 40 MiB, the bytes
  // from 40 MiB on land at 0 to 8 MiB, inside the area the header is written over later.
  const Case cases[] = {{48 * kMiB, 40 * kMiB}, {40 * kMiB, 28 * kMiB}, {40 * kMiB, 39 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real_capacity);
    use_disk({});
    disk_->faults().wraps_at = c.real_capacity;
    MemoryImage image(patterned_bytes(c.size));
    const Bytes& bytes = image.content();
    // Byte real_capacity + k shares its place with byte k of the header, which is written last and
    // wins. Where the two happen to be equal nothing is lost, so the first offset that can be
    // reported is the first one where they differ.
    std::uint64_t lost = c.real_capacity;
    while (bytes[lost] == bytes[lost - c.real_capacity])
      ++lost;
    const Status status = flash(image, c.size);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Verification failed: mismatch at byte " + std::to_string(lost));
    // The search for the wrong byte goes on as part of the header's step, with its own progress.
    const auto shown = events();
    // The header step starts with everything but one chunk counted as done: 32 MiB of 48 MiB in
    // the first case.
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        Event{"verify", "Verifying the image header", c.size - kChunk, c.size}),
              shown.end());
    EXPECT_EQ(shown.back().message, "Verifying the image header");
    EXPECT_TRUE(all_zero(disk_->contents(0, kChunk))) << "a failed card keeps no header byte";
    EXPECT_EQ(disk_->open_handles(), 0);
  }
}

// The wrong byte is looked for in the image once more, which for a large compressed image takes
// long: a cancel request is heard there too, and the header goes again.
TEST_F(WriteAndVerifyTest, ACancelWhileTheWrongTailByteIsLookedForEndsTheFlash) {
  disk_->faults().wraps_at = 40 * kMiB;
  MemoryImage image(patterned_bytes(48 * kMiB));
  // The first opening is the write pass; the second happens when a digest did not match and the
  // image is read again to find the byte.
  image.on_open([this](int opening) {
    if (opening == 2)
      cancel_.request();
  });
  const Status status = flash(image, 48 * kMiB);
  ASSERT_FALSE(status);
  // The cancel takes the place of the mismatch that was being looked for.
  EXPECT_EQ(status.error().message(), "Flashing canceled by user.");
  EXPECT_TRUE(all_zero(disk_->contents(0, kChunk)));
  EXPECT_EQ(disk_->open_handles(), 0);
}

TEST_F(WriteAndVerifyTest, AHeaderThatCannotBeClearedAgainIsNamedInTheFailure) {
  disk_->faults().corrupt_read_offset = 100;
  // A second flush is reached only after the header is written, so the writes counted here are
  // those that clear it again. The index is set once; without that test each later write would
  // move the fault ahead of itself and it would not strike.
  disk_->on_transfer([this](const Transfer& transfer) {
    // The first write after the header's flush clears it; the one after it comes back short.
    if (transfer.kind == Transfer::Kind::Write && disk_->flushes() == 2 &&
        !disk_->faults().short_transfer_index)
      disk_->faults().short_transfer_index = disk_->transfers().size();
  });
  MemoryImage image(patterned_bytes(40 * kMiB));
  const Status status = flash(image, 40 * kMiB);
  ASSERT_FALSE(status);
  // The cause of the failure comes first and the failed clearing is added to it, so neither hides
  // the other.
  EXPECT_EQ(status.error().message(),
            "Verification failed: mismatch at byte 100; the image header could not be cleared "
            "from the card: I/O error: Raw disk returned a short sector write");
}

TEST_F(WriteAndVerifyTest, TheForcedFailureComesAfterTheImageIsWrittenAndFlushed) {
  // An empty value still sets the switch.
  environment_["VARNOK_FORCE_VERIFY_FAIL"] = "";
  MemoryImage image(patterned_bytes(20 * kMiB));
  ASSERT_FALSE(flash(image, 20 * kMiB));
  // The image of 20 MiB has 4 MiB after the header, and those are on the card although the flash
  // fails.
  EXPECT_TRUE(disk_->contents(kChunk, 4 * kMiB) ==
              Bytes(image.content().begin() + kChunk, image.content().end()));
  // The header's own flush is not reached, and the last event is the start of the verify pass with
  // 0 bytes done.
  EXPECT_EQ(disk_->flushes(), 1);
  EXPECT_EQ(events().back(), (Event{"verify", "Verifying written image", 0, 20 * kMiB}));
}

TEST(TestSwitchTest, ASwitchIsAnyValidUtf8Value) {
  const std::map<std::string, std::string> environment = {
      {"EMPTY", ""}, {"ONE", "1"}, {"WORD", "Grüße"}, {"BROKEN", "\xff\xfe"}};
  // An absent name gives nullopt and an empty value gives an empty string; the switch test depends
  // on that difference.
  const EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    return found == environment.end() ? std::nullopt : std::optional(found->second);
  };
  EXPECT_TRUE(is_test_switch_set(lookup, "EMPTY"));
  EXPECT_TRUE(is_test_switch_set(lookup, "ONE"));
  EXPECT_TRUE(is_test_switch_set(lookup, "WORD"));
  // These bytes are not valid UTF-8, so the variable counts as not set although it exists.
  EXPECT_FALSE(is_test_switch_set(lookup, "BROKEN"));
  EXPECT_FALSE(is_test_switch_set(lookup, "ABSENT"));
  // With an empty lookup no switch is set; it must be tested before it is called.
  EXPECT_FALSE(is_test_switch_set({}, "ONE"));
}

// The checksum pass read `base`; the write pass finds the image otherwise. No changed byte
// reaches the card, which keeps no header.
TEST_F(WriteAndVerifyTest, AnImageThatChangedAfterItsChecksumIsRefused) {
  const std::uint64_t size = 40 * kMiB;
  const Bytes base = patterned_bytes(size);
  // Returns a copy with a single bit changed, so `base` stays what the digests were computed from.
  const auto flipped_at = [&base](std::uint64_t offset) {
    Bytes flipped = base;
    flipped[offset] ^= std::byte{0x80};
    return flipped;
  };
  struct Case {
    const char* name;
    Bytes written;  // what the write pass reads
    std::string message;
  };
  // The message names the start of the chunk that does not match, not the changed byte: offset 100
  // is reported as byte 0, and the last byte, 41943039, as 33554432.
  const Case cases[] = {
      {"longer", patterned_bytes(size + 1), "Invalid input: image size changed after validation"},
      {"shorter", patterned_bytes(size - 1), "Invalid input: image size changed after validation"},
      {"empty", {}, "Invalid input: image file is empty"},
      {"a byte of the header", flipped_at(100),
       "Invalid input: the image file changed during the flash: its bytes at byte 0 are not those "
       "its checksum was computed from"},
      {"a byte of the last chunk", flipped_at(size - 1),
       "Invalid input: the image file changed during the flash: its bytes at byte 33554432 are not "
       "those its checksum was computed from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_disk({});
    MemoryImage image(c.written);
    // Kept in a variable because the flash marks these digests as contradicted, which is checked
    // at the end of the case.
    const auto checked = testing::chunk_digests_of(base);
    const Status status = flash(image, size, checked);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_TRUE(all_zero(disk_->contents(0, kChunk))) << "a failed card keeps no header";
    const Bytes card = disk_->contents(0, size);
    // Chunks written before the change was noticed may stay, so a byte may be zero or come from
    // `base`. ASSERT stops at the first wrong byte instead of reporting up to 40 million of them.
    for (std::size_t i = 0; i < card.size(); ++i) {
      ASSERT_TRUE(card[i] == std::byte{0} || card[i] == base[i])
          << "byte " << i << " of the changed image reached the card";
    }
    EXPECT_TRUE(checked->contradicted()) << "the memo must hash the file again";
    EXPECT_EQ(disk_->open_handles(), 0);
  }
}

// The verify pass reads the card alone: an image replaced once the write pass has read it
// changes nothing on a card that holds what the checksum pass read. When the card is wrong too,
// the image read again to name the wrong byte tells that it changed.
TEST_F(WriteAndVerifyTest, TheVerifyPassHoldsTheCardToTheChecksumPass) {
  const std::uint64_t size = 40 * kMiB;
  const Bytes base = patterned_bytes(size);
  Bytes other = base;
  other[20'000'000] ^= std::byte{0x80};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> corrupt_read;
    std::string message;  // empty: the flash succeeds
  };
  // The changed byte 20,000,000 and the corrupt read at 20,000,001 share the chunk from 16777216,
  // so reading the image again shows that it changed, and that is reported instead of the card's
  // fault. Byte 36,000,000 lies in the third chunk, which is the same in both images, so there the
  // card is named.
  const Case cases[] = {
      {"good card", std::nullopt, ""},
      {"card wrong in the changed chunk", 20'000'001,
       "Invalid input: the image file changed during the flash: its bytes at byte 16777216 are "
       "not those its checksum was computed from"},
      {"card wrong in an unchanged chunk", 36'000'000,
       "Verification failed: mismatch at byte 36000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_disk({});
    disk_->faults().corrupt_read_offset = c.corrupt_read;
    MemoryImage image(base);
    // A good card needs no second opening, so in the first case the replacement does not take
    // place.
    image.on_open([&image, &other](int opening) {
      if (opening == 2)
        image.replace(other);
    });
    const Status status = flash(image, size);
    if (c.message.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_TRUE(disk_->contents(0, size) == base);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_TRUE(all_zero(disk_->contents(0, kChunk)));
    }
    EXPECT_EQ(disk_->open_handles(), 0);
  }
}

// Writes `bytes` over the file where it lies, as another program of the user could while the
// flash runs, and gives it back its modification time: its size and time, the checksum memo's
// key, stay as they were.
void rewrite_in_place(const std::filesystem::path& path, const Bytes& bytes) {
  // The time is read before the first write changes it.
  const auto modified = std::filesystem::last_write_time(path);
  // Opening for both input and output keeps the existing file and its length; output alone would
  // truncate it. The handle the flash holds therefore sees the new bytes.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Closing comes before the time is restored, since a buffered write that reached the file later
  // would change the time again.
  file.close();
  std::filesystem::last_write_time(path, modified);
}

// Packs an image by way of a file in `dir`, because write_zip writes to a path, and returns the
// archive's bytes. The file is removed so that the next call starts afresh.
Bytes zip_file_bytes(const testing::TempDir& dir, const Bytes& image) {
  const auto path = dir / "packing.zip";
  testing::write_zip(path, {{"disk.img", image, testing::ZipFixtureMethod::Stored}});
  std::string text;
  {
    // Closed before the file is removed: Windows removes no file that is still open.
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  return testing::text_bytes(text);
}

// The image file is rewritten between its checksum pass and the write pass, its last MiB
// changed, with its size and time kept: the flash fails before a changed byte reaches the card,
// and the card keeps no header. Flashing the file again hashes it again, and its name no longer
// fits it. Stored packings keep their length whatever the bytes.
TEST_F(WriteAndVerifyTest, AnImageFileRewrittenAfterItsCheckFailsTheFlash) {
  const testing::TempDir dir;
  const std::uint64_t size = 40 * kMiB + 4321;
  const Bytes validated = patterned_bytes(size, 9);
  Bytes rewritten = validated;
  // The changed bytes start at 40898785, past the third chunk's start at 33554432, so the first
  // two chunks still match. XOR with a value other than zero changes each byte it touches.
  for (std::uint64_t i = size - kMiB; i < size; ++i)
    rewritten[i] ^= std::byte{0x5a};
  struct Form {
    const char* ending;
    std::function<Bytes(const Bytes&)> pack;
  };
  const Form forms[] = {
      {".img", [](const Bytes& image) { return image; }},
      {".img.gz", [](const Bytes& image) { return testing::gzip_stored(image); }},
      {".img.zip", [&dir](const Bytes& image) { return zip_file_bytes(dir, image); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.ending);
    use_disk({});
    const Bytes changed = form.pack(rewritten);
    // The name carries the hash of the unpacked image for all three endings.
    const auto path = dir / ("varnok-1.0-" + testing::expected_hash(validated) + form.ending);
    testing::write_file(path, form.pack(validated));
    // If the lengths differed, the file's size would give the change away and the case would no
    // longer test the digests.
    ASSERT_EQ(std::filesystem::file_size(path), changed.size());
    ChecksumMemo memo;
    image_openings_ = 0;
    const Status status = flash_file(path, memo, [&] { rewrite_in_place(path, changed); });
    EXPECT_EQ(image_openings_, 1) << "every pass reads the file opened for the checksum pass";
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Invalid input: the image file changed during the flash: its bytes at byte 33554432 "
              "are not those its checksum was computed from");
    EXPECT_TRUE(all_zero(disk_->contents(0, kChunk))) << "a failed card keeps no header";
    // The third chunk is where the change lies, so nothing from there to the image's end may have
    // been written.
    EXPECT_TRUE(all_zero(disk_->contents(2 * kChunk, size - 2 * kChunk)));

    // The same memo is used and the file's size and time are unchanged, so a remembered checksum
    // would let the file pass. It fails because the first flash contradicted the digests and the
    // file is hashed again.
    const Status again = flash_file(path, memo, [] {});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with(
        "Invalid input: Image integrity check failed: filename hash `" +
        testing::expected_hash(validated) + "` does not match calculated hash `" +
        testing::expected_hash(rewritten) + "`"))
        << again.error().message();
  }
}

TEST_F(WriteAndVerifyTest, ReaderAndDeviceErrorsEndTheFlash) {
  const std::uint64_t size = 40 * kMiB;
  struct Case {
    const char* name;
    FakeDiskConfig disk;
    std::function<void(WriteAndVerifyTest&, MemoryImage&)> arrange;
    std::string message;
    bool disk_touched = true;
  };
  // The media end at 30 MiB and the image's read error comes at 20 MiB, both inside the second
  // chunk, so the first chunk has gone through by then. An empty `arrange` means that the disk's
  // configuration alone causes the error.
  const Case cases[] = {
      {"card too small",
       {512, 4096, 512, 32 * kMiB, std::nullopt},
       {},
       "Invalid input: Image does not fit on the selected SD card: image requires 41943040 "
       "bytes, card holds 33554432 bytes. Use a larger card.",
       false},
      {"unknown alignment",
       {512, std::nullopt, std::nullopt, 64 * kMiB, std::nullopt},
       {},
       "I/O error: Cannot determine the raw disk's required buffer alignment",
       false},
      {"medium ends during the write pass",
       {},
       [](WriteAndVerifyTest& t, MemoryImage&) { t.disk_->faults().medium_ends_at = 30 * kMiB; },
       "I/O error: Raw disk returned a short sector write"},
      {"medium ends before the verify pass",
       {},
       [](WriteAndVerifyTest& t, MemoryImage&) {
         // Waits for the first flush so that the write pass completes on a whole medium and the
         // shortfall shows up while reading back.
         t.disk_->on_transfer([&t](const Transfer&) {
           if (t.disk_->flushes() == 1)
             t.disk_->faults().medium_ends_at = 30 * kMiB;
         });
       },
       "Verification failed: device read ended before expected image size"},
      {"image read error",
       {},
       [](WriteAndVerifyTest&, MemoryImage& image) {
         image = MemoryImage(patterned_bytes(40 * kMiB), ReaderBehaviour{SIZE_MAX, 20 * kMiB});
       },
       "I/O error: corrupt deflate stream"},
      {"image cannot be opened",
       {},
       [](WriteAndVerifyTest&, MemoryImage& image) {
         image.fail_opening_with(AppError::io(IoError::from_errno(EACCES)));
       },
       "I/O error: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_disk(c.disk);
    MemoryImage image(patterned_bytes(size));
    // Calling an empty std::function would throw.
    if (c.arrange)
      c.arrange(*this, image);
    const Status status = flash(image, size);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(disk_->open_handles(), 0);
    // A card that is refused for its size or alignment must keep its old content, so not even the
    // header may have been cleared.
    if (!c.disk_touched) {
      EXPECT_EQ(writes(), 0u);
    }
  }
}

}  // namespace
}  // namespace varnok
