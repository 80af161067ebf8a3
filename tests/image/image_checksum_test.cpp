/*
 * Checks the hash taken over an image's expanded bytes and the validation that compares it with
 * the hash in the file name. The tests write images into a temporary directory, inspect them, and
 * then either call compute_image_hash directly, which accepts a name without a hash, or go through
 * validate, which also consults the memo. The recorded events are the witness of what happened: a
 * last message ending in "(100%)" means that the bytes were hashed, "(cached)" that the memo
 * answered, and no event at all that hashing had not begun.
 */
#include "core/image/image_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/image/image_reader.h"
#include "core/image/sha256.h"
#include "image/compressed_fixtures.h"
#include "image/image_fixtures.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::RecordingEventSink;
using testing::TempDir;

constexpr std::size_t kChunk = 16 * 1024 * 1024;

class ImageChecksumTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. The error text is evaluated only when the check fails.
  ImageSource inspected(const std::filesystem::path& path) {
    auto source = inspect_image(path);
    EXPECT_TRUE(source) << source.error().message();
    return *source;
  }

  // The expanded size a successful check gives.
  Result<std::uint64_t> validate(const std::filesystem::path& path) {
    // Inspects the path anew on each call but shares the sink, the cancel flag and the memo with
    // earlier calls in the same test, so a second call can be answered from the memo.
    return validate_image_checksum(inspected(path), sink_, cancel_, memo_)
        .map([](const ImageHash& hash) { return hash.expanded_size; });
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> all;
    for (const auto& event : sink_.events())
      all.push_back(event.payload["message"]);
    return all;
  }

  // GoogleTest builds a new fixture object for every test, so events, a cancel request or memo
  // entries of one test do not reach the next.
  TempDir dir_;
  RecordingEventSink sink_;
  CancelFlag cancel_;
  ChecksumMemo memo_;
};

TEST_F(ImageChecksumTest, HashIsTheDigestPrefixOfTheExpandedBytes) {
  testing::write_file(dir_ / "abc.img", testing::text_bytes("abc"));
  const auto hash = compute_image_hash(inspected(dir_ / "abc.img"), sink_, cancel_);
  ASSERT_TRUE(hash) << hash.error().message();
  // The hash is the first 8 bytes of the SHA-256 digest as 16 lower-case hex digits; 3 is the
  // expanded size.
  EXPECT_EQ(*hash, (ImageHash{"ba7816bf8f01cfea", 3}));
}

TEST_F(ImageChecksumTest, EveryFormOfOneImageCarriesTheSameHash) {
  // Three chunks, the last one short, so chunks and their overlap are exercised.
  const Bytes image = testing::pattern_bytes(2 * kChunk + 12345);
  const std::string hash = testing::expected_hash(image);
  // validate needs a name with the right hash in it, so the stem is built from the hash of the
  // uncompressed bytes and shared by all five forms.
  const std::string stem = "varnok-2.0-" + hash;
  testing::write_file(dir_ / (stem + ".img"), image);
  const std::size_t half = image.size() / 2;
  // Two gzip members back to back form one valid gzip file. A reader that stopped at the first
  // trailer would deliver only half the image, and both the hash and the size would be wrong.
  testing::write_file(dir_ / (stem + ".img.gz"),
                      testing::concat({testing::gzip_member(std::span(image).first(half)),
                                       testing::gzip_member(std::span(image).subspan(half))}));
  testing::write_zip(dir_ / (stem + ".img.zip"), {{"disk.img", image}});
  testing::write_file(dir_ / (stem + ".img.xz"), testing::xz_stream(image, 4 * 1024 * 1024));
  testing::write_file(dir_ / (stem + ".img.zst"), testing::zstd_frame(image));
  for (const char* ending : {".img", ".img.gz", ".img.zip", ".img.xz", ".img.zst"}) {
    const auto size = validate(dir_ / (stem + ending));
    ASSERT_TRUE(size) << ending << ": " << size.error().message();
    EXPECT_EQ(*size, image.size()) << ending;
  }
}

// The digest of every 16 MiB chunk comes from the same pass as the name's hash, whatever the
// pieces the reader delivers (the gzip members here end in the middle of a chunk).
TEST_F(ImageChecksumTest, ThePassDigestsEveryChunkOfTheExpandedImage) {
  const Bytes image = testing::pattern_bytes(2 * kChunk + 12345);
  // The image has 33566777 bytes, so half is 16783388: the first gzip member ends 6172 bytes into
  // the second chunk.
  const std::size_t half = image.size() / 2;
  testing::write_file(dir_ / "disk.img", image);
  testing::write_file(dir_ / "disk.img.gz",
                      testing::concat({testing::gzip_member(std::span(image).first(half)),
                                       testing::gzip_member(std::span(image).subspan(half))}));
  testing::write_zip(dir_ / "disk.img.zip", {{"disk.img", image}});
  for (const char* name : {"disk.img", "disk.img.gz", "disk.img.zip"}) {
    SCOPED_TRACE(name);
    const auto hash = compute_image_hash(inspected(dir_ / name), sink_, cancel_);
    ASSERT_TRUE(hash) << hash.error().message();
    const ChunkDigests& chunks = *hash->chunks;
    EXPECT_EQ(chunks.image_size(), image.size());
    ASSERT_EQ(chunks.count(), 3u);
    // The offsets are 0, 16777216 and 33554432. At the last one only 12345 bytes remain, so
    // std::min gives the short chunk.
    for (std::size_t offset = 0; offset < image.size(); offset += kChunk) {
      const auto chunk = std::span(image).subspan(offset, std::min(kChunk, image.size() - offset));
      const std::unique_ptr<Sha256> sha = make_sha256();
      sha->update(chunk);
      // matches takes either a finished digest or the bytes themselves; both ways must agree.
      EXPECT_TRUE(chunks.matches(offset, sha->finish())) << offset;
      EXPECT_TRUE(chunks.matches(offset, chunk)) << offset;
      Bytes changed(chunk.begin(), chunk.end());
      // One flipped bit in the last byte, and below a chunk one byte short, must both be told
      // apart from the real chunk.
      changed.back() ^= std::byte{1};
      EXPECT_FALSE(chunks.matches(offset, changed)) << offset;
      EXPECT_FALSE(chunks.matches(offset, chunk.first(chunk.size() - 1))) << offset;
    }
    // This offset lies past the end of the three chunks, where not even an empty run of bytes may
    // match.
    EXPECT_FALSE(chunks.matches(3 * kChunk, Bytes{}));
  }
}

TEST_F(ImageChecksumTest, ProgressComesInTwoPercentStepsUpToTheEnd) {
  // Parentheses matter here: they make 80 MiB of zero bytes, where braces would make a list of one
  // element.
  const Bytes image(5 * kChunk);
  testing::write_file(dir_ / "disk.img", image);
  ASSERT_TRUE(compute_image_hash(inspected(dir_ / "disk.img"), sink_, cancel_));
  const auto events = sink_.events();
  // 20, 40, 60, 80 and 100 percent: one event per chunk, each at least 2 points on.
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& payload = events[i].payload;
    EXPECT_EQ(events[i].name, "flash-progress");
    EXPECT_EQ(payload["phase"], "prepare");
    // For i = 1 this expects 33554432 of 83886080 bytes, and the message below says 40%.
    EXPECT_EQ(payload["bytesWritten"], (i + 1) * kChunk);
    EXPECT_EQ(payload["totalBytes"], image.size());
    EXPECT_EQ(payload["message"],
              "Validating image checksum (" + std::to_string((i + 1) * 20) + "%)");
  }
}

// A compressed stream's expanded size is known only at its end, so its progress is measured in
// the file's bytes.
TEST_F(ImageChecksumTest, StreamProgressCountsCompressedBytes) {
  const Bytes image = testing::pattern_bytes(3 * kChunk);
  const std::pair<const char*, Bytes> cases[] = {
      {"disk.img.gz", testing::gzip_member(image)},
      {"disk.img.xz", testing::xz_stream(image, kChunk)},
      {"disk.img.zst", testing::zstd_frame(image)},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    // Each format gets its own sink. In the shared one, events of the earlier formats would
    // remain, and their totals would fail the check against this file's size.
    RecordingEventSink sink;
    testing::write_file(dir_ / name, file);
    ASSERT_TRUE(compute_image_hash(inspected(dir_ / name), sink, cancel_));
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    for (const auto& event : events)
      EXPECT_EQ(event.payload["totalBytes"], file.size());
    // The last event must reach the compressed length exactly, although the image expands to
    // 50331648 bytes.
    EXPECT_EQ(events.back().payload["bytesWritten"], file.size());
    EXPECT_EQ(events.back().payload["percent"], 100);
  }
}

TEST_F(ImageChecksumTest, MismatchFailsWithBothHashesAndIsRemembered) {
  const Bytes image = testing::pattern_bytes(1000);
  // Computed by the fixture, apart from the checksum code, so the expected message does not depend
  // on the result under test.
  const std::string actual = testing::expected_hash(image);
  // The name carries its hash in upper case, while the message shows it in lower case.
  const auto path = dir_ / "varnok-1-0123456789ABCDEF.img";
  testing::write_file(path, image);
  const std::string message =
      "Invalid input: Image integrity check failed: filename hash "
      "`0123456789abcdef` does not match calculated hash `" +
      actual + "`.";
  const auto first = validate(path);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), message);
  // A mismatch is a completed pass, so its outcome is kept: the second call must give the same
  // error without hashing the file again.
  const auto second = validate(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), message);
  EXPECT_EQ(messages().back(), "Validating image checksum (cached)");
}

TEST_F(ImageChecksumTest, MemoSkipsUnchangedFilesOnly) {
  const Bytes image = testing::pattern_bytes(4000);
  const auto path = dir_ / ("varnok-1-" + testing::expected_hash(image) + ".img");
  testing::write_file(path, image);
  ASSERT_EQ(validate(path).value(), image.size());
  ASSERT_EQ(validate(path).value(), image.size());
  auto events = sink_.events();
  // Each call sends one event: 4000 bytes fit in one chunk, and a memo answer is a single event
  // too.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["message"], "Validating image checksum (cached)");
  // A memo answer reports 1 of 1, not 4000 of 4000, which shows progress as complete without any
  // bytes counted.
  EXPECT_EQ(events[1].payload["bytesWritten"], 1);
  EXPECT_EQ(events[1].payload["totalBytes"], 1);

  // A new modification time, same size and path: hashed again.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::nanoseconds(1000));
  // The content is unchanged, so validation still succeeds; only the message shows that the pass
  // ran again.
  ASSERT_TRUE(validate(path));
  EXPECT_EQ(messages().back(), "Validating image checksum (100%)");

  // The same file under another spelling of its path is another key.
  const auto other_spelling = dir_ / "." / path.filename();
  // The path now has a "." component. It names the same file but is compared as spelled, so the
  // existing entry does not apply.
  ASSERT_TRUE(validate(other_spelling));
  EXPECT_EQ(messages().back(), "Validating image checksum (100%)");
}

// A flash that found the file's bytes other than its chunk digests say marks them: a file
// rewritten without a change of size or time is then hashed again instead of trusted.
TEST_F(ImageChecksumTest, ContradictedDigestsLeaveTheMemo) {
  const Bytes image = testing::pattern_bytes(4000);
  const auto path = dir_ / ("varnok-1-" + testing::expected_hash(image) + ".img");
  testing::write_file(path, image);
  // Called directly instead of through validate, which keeps only the size and would drop the
  // chunk digests needed below.
  const auto first = validate_image_checksum(inspected(path), sink_, cancel_, memo_);
  ASSERT_TRUE(first);
  const auto cached = validate_image_checksum(inspected(path), sink_, cancel_, memo_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(messages().back(), "Validating image checksum (cached)");
  EXPECT_EQ(cached->chunks, first->chunks) << "the memo keeps the digests with the hash";
  // The mark is set through the first result and reaches the memo because both hold the same
  // digests object. The file itself is untouched, so its path, size and time still fit the entry,
  // and only the mark can cause the new pass.
  first->chunks->mark_contradicted();
  ASSERT_TRUE(validate(path));
  EXPECT_EQ(messages().back(), "Validating image checksum (100%)");
}

TEST_F(ImageChecksumTest, NameIsCheckedBeforeAnyByteIsHashed) {
  testing::write_file(dir_ / "disk.img", testing::pattern_bytes(100));
  const auto size = validate(dir_ / "disk.img");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), ErrorKind::InvalidInput);
  // The name has no hash to compare with, so the refusal must come before the first progress
  // event.
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ImageChecksumTest, CancelStopsThePassAndLeavesNoMemoEntry) {
  const Bytes image = testing::pattern_bytes(1000);
  const auto path = dir_ / ("varnok-1-" + testing::expected_hash(image) + ".img");
  testing::write_file(path, image);
  cancel_.request();
  const auto canceled = validate(path);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "Flashing canceled by user.");
  // The request stays set until it is cleared; without this the second run would be canceled as
  // well.
  cancel_.clear();
  ASSERT_TRUE(validate(path));
  // A "(cached)" message here would mean that the canceled run had left an entry.
  EXPECT_EQ(messages().back(), "Validating image checksum (100%)");
}

TEST_F(ImageChecksumTest, FailuresOfThePassLeaveNoMemoEntry) {
  // A gzip file that is damaged, then mended under the same key (same length and time).
  const Bytes image = testing::pattern_bytes(100'000);
  Bytes gzip = testing::gzip_member(image);
  const auto path = dir_ / ("varnok-1-" + testing::expected_hash(image) + ".img.gz");
  Bytes damaged = gzip;
  // A gzip file ends in an 8-byte trailer, the CRC-32 followed by the length. The sixth byte from
  // the end belongs to the CRC, so the compressed data is intact and the fault shows only once
  // everything is expanded.
  damaged[damaged.size() - 6] ^= std::byte{0xFF};
  testing::write_file(path, damaged);
  const auto time = std::filesystem::last_write_time(path);
  const auto failed = validate(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  testing::write_file(path, gzip);
  // Rewriting the file changed its time. Putting the old one back gives the mended file the same
  // key, so a remembered failure would surface in the next call.
  std::filesystem::last_write_time(path, time);
  EXPECT_EQ(validate(path).value(), image.size());
}

TEST_F(ImageChecksumTest, GzipThatExpandsToNothingIsEmpty) {
  // An empty gzip member still has a header and a trailer, so the file is not empty and passes
  // inspection; that the image is empty shows only on expansion. The hash in the name is
  // arbitrary, and the expected message shows that emptiness is reported ahead of a mismatch.
  testing::write_file(dir_ / "varnok-1-0123456789abcdef.img.gz", testing::gzip_member({}));
  const auto size = validate(dir_ / "varnok-1-0123456789abcdef.img.gz");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(),
            "Image file is empty: " + (dir_ / "varnok-1-0123456789abcdef.img.gz").string());
}

}  // namespace
}  // namespace varnok
