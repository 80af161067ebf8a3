/*
 * Runs packed images through DecodingReader and checks the expanded bytes, the errors and the
 * progress counter. Tests of buffers, limits and position build the reader by hand through
 * reader_over, which lets them choose the decoder and input buffer; the damage test goes through
 * inspect_image and open_image_reader instead. Most then drain the reader with read_all. The
 * packed data is made in memory from generated patterns and written to a temporary directory
 * before it is opened.
 */
#include "core/image/decoding_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/utf8.h"
#include "image/compressed_fixtures.h"
#include "image/image_fixtures.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::TempDir;

// A count of 0 is taken as the end of the image, so a reader that returned 0 early would pass for
// a complete, shorter one. An error discards the bytes gathered so far. `buffer_size` sets how
// much each read may return.
Result<Bytes> read_all(ImageReader& reader, std::size_t buffer_size = 1 << 16) {
  Bytes all;
  std::vector<std::byte> buffer(buffer_size);
  for (;;) {
    Result<std::size_t> count = reader.read(buffer);
    if (!count)
      return fail(count.error());
    if (*count == 0)
      return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

// XOR with a non-zero mask changes the byte whatever its value, so the damage is certain. The
// argument is a copy, which leaves the caller's bytes intact for the next case; `at` must be below
// the size.
Bytes with_byte_flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= std::byte{0x55};
  return bytes;
}

// `length` must not exceed the size of `bytes`, as the end iterator is computed from it unchecked.
Bytes cut(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// A reader over `bytes` with a decoder of the test's choosing, as the image readers build one.
std::unique_ptr<ImageReader> reader_over(const std::filesystem::path& path, const Bytes& bytes,
                                         std::unique_ptr<StreamDecoder> decoder,
                                         std::size_t input_buffer_size) {
  testing::write_file(path, bytes);
  auto file = ImageFile::open(path);
  EXPECT_TRUE(file);
  // The last argument is the packed length, which progress_total() later reports.
  return std::make_unique<DecodingReader>(std::move(*file), std::move(decoder), input_buffer_size,
                                          "test", path, bytes.size());
}

// The threaded decoder hands blocks to workers and gives their output back in order; one worker
// or many, small input buffers or large, the image comes out the same.
TEST(DecodingReaderTest, XzBlocksComeOutInOrderWhateverTheThreadsAndBuffers) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(1'500'000, 8);
  const Bytes padding(8);  // xz lets zero bytes, four at a time, stand between joined streams
  // Two joined streams with different block sizes: 1,000,000 bytes in 25 blocks of 40,000, then
  // the remaining 500,000 in 5 blocks of 100,000.
  const Bytes many_blocks =
      testing::concat({testing::xz_stream(std::span(image).first(1'000'000), 40'000), padding,
                       testing::xz_stream(std::span(image).subspan(1'000'000), 100'000)});
  for (std::uint32_t threads : {1u, 4u}) {
    for (std::size_t input_buffer : {std::size_t{333}, xz_input_buffer_size()}) {
      const auto reader = reader_over(dir / "disk.img.xz", many_blocks,
                                      make_xz_decoder({.threads = threads}), input_buffer);
      // 100,003 is no multiple of either block size, so full reads end away from block boundaries
      // and must carry the rest of a block over.
      const Result<Bytes> bytes = read_all(*reader, 100'003);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, image) << threads << " threads, input buffer " << input_buffer;
    }
  }
}

TEST(DecodingReaderTest, ZstdFramesJoinInOrderWhateverTheBuffers) {
  TempDir dir;
  const Bytes a = testing::pattern_bytes(700'000, 9);
  const Bytes b = testing::pattern_bytes(1, 10);
  // The skippable frame at the start and the empty frame at the end yield no output. The reader
  // has to move on past the first one by itself, because returning 0 there would look like the end
  // of the image.
  const Bytes zstd = testing::concat({testing::zstd_skippable_frame(0), testing::zstd_frame(a),
                                      testing::zstd_frame(b), testing::zstd_frame({})});
  for (std::size_t input_buffer : {std::size_t{5}, zstd_input_buffer_size()}) {
    // Five input bytes split even the 8-byte skippable frame across reads, and a one-byte output
    // buffer needs 700,001 reads for the data plus one for the end.
    for (std::size_t output_buffer : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
      const auto reader =
          reader_over(dir / "disk.img.zst", zstd, make_zstd_decoder(), input_buffer);
      const Result<Bytes> bytes = read_all(*reader, output_buffer);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, testing::concat({a, b}))
          << "input buffer " << input_buffer << ", output buffer " << output_buffer;
    }
  }
}

// Damage anywhere, cut short anywhere: reading fails with an I/O error that names the packing
// and the image, before the image's end is reported, and keeps failing.
TEST(DecodingReaderTest, DamagedOrTruncatedFilesFailNamingTheImage) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(600'000, 11);
  const Bytes xz = testing::xz_stream(image, 100'000);
  // The same image in one block, whose header need not carry sizes, next to the six blocks of `xz`
  // that can be decoded apart: damage has to be caught in both layouts.
  const Bytes single_block_xz = testing::xz_stream(image);
  const Bytes zstd = testing::zstd_frame(image);
  struct Case {
    const char* label;
    const char* file_name;
    const char* form;
    Bytes bytes;
  };
  // Offsets follow the formats. An xz stream header and footer take 12 bytes each, so cutting 20
  // removes the footer and reaches into the index. A Zstandard content checksum is the last 4
  // bytes: cutting 4 removes it whole, while flipping the byte 2 from the end leaves the data
  // intact and spoils the checksum alone.
  const std::vector<Case> cases = {
      {"not xz", "a.img.xz", "xz", testing::pattern_bytes(5000)},
      {"xz header only", "a.img.xz", "xz", cut(xz, 12)},
      {"xz cut in a block", "a.img.xz", "xz", cut(xz, xz.size() / 2)},
      {"xz cut in its index", "a.img.xz", "xz", cut(xz, xz.size() - 20)},
      {"xz footer missing its last byte", "a.img.xz", "xz", cut(xz, xz.size() - 1)},
      {"xz data damaged", "a.img.xz", "xz", with_byte_flipped(xz, xz.size() / 3)},
      {"xz single block damaged", "a.img.xz", "xz",
       with_byte_flipped(single_block_xz, single_block_xz.size() / 2)},
      {"xz single block cut", "a.img.xz", "xz", cut(single_block_xz, single_block_xz.size() / 2)},
      {"xz followed by garbage", "a.img.xz", "xz",
       testing::concat({xz, testing::text_bytes("garbage!")})},
      {"not zstd", "a.img.zst", "Zstandard", testing::pattern_bytes(5000)},
      {"zstd header only", "a.img.zst", "Zstandard", cut(zstd, 6)},
      {"zstd cut in a block", "a.img.zst", "Zstandard", cut(zstd, zstd.size() / 2)},
      {"zstd checksum missing", "a.img.zst", "Zstandard", cut(zstd, zstd.size() - 4)},
      {"zstd checksum wrong", "a.img.zst", "Zstandard", with_byte_flipped(zstd, zstd.size() - 2)},
      {"zstd data damaged", "a.img.zst", "Zstandard", with_byte_flipped(zstd, zstd.size() / 3)},
      {"zstd followed by garbage", "a.img.zst", "Zstandard",
       testing::concat({zstd, testing::text_bytes("garbage!")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path path = dir / c.file_name;
    testing::write_file(path, c.bytes);
    auto source = inspect_image(path);
    // Inspection accepts even bytes that are not packed at all. The two "not" cases hold the same
    // pattern and differ in file name, yet expect different forms, so the name decides the form
    // here.
    ASSERT_TRUE(source) << source.error().message();
    auto reader = open_image_reader(*source);
    ASSERT_TRUE(reader) << "opening reads nothing yet";
    const Result<Bytes> bytes = read_all(**reader);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ErrorKind::Io);
    const std::string prefix = std::string("I/O error: cannot expand the ") + c.form + " image `" +
                               path_text(path) + "`: ";
    EXPECT_TRUE(bytes.error().message().starts_with(prefix)) << bytes.error().message();
    // Something must follow the prefix, so the message also gives a cause.
    EXPECT_GT(bytes.error().message().size(), prefix.size());
    // A caller that reads again after a failure must get the same error, never a 0 that would make
    // a damaged image look finished.
    std::vector<std::byte> buffer(16);
    const auto again = (*reader)->read(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), bytes.error().message());
  }
}

// A file asking for more memory than the decoder may take is refused with the reason, not
// expanded in part.
TEST(DecodingReaderTest, FilesBeyondTheDecoderLimitsAreRefused) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(3'000'000, 12);
  struct Case {
    const char* label;
    Bytes bytes;
    // A factory rather than a decoder, since the vector copies its cases from the initializer list
    // and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<StreamDecoder>()> decoder;
    const char* reason;
  };
  // The xz limit of 1 MiB is below what preset 1 needs, as its dictionary alone takes that much. A
  // window log of 12 allows 2^12 = 4096 bytes, far less than the window of this 3,000,000-byte
  // frame.
  const std::vector<Case> cases = {
      {"xz", testing::xz_stream(image),
       [] { return make_xz_decoder({.threads = 2, .memory_limit = 1024 * 1024}); },
       "the file needs more than 1 MiB of memory to expand"},
      {"zstd", testing::zstd_frame(image), [] { return make_zstd_decoder({.window_log_max = 12}); },
       "Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reader = reader_over(dir / "limited", c.bytes, c.decoder(), 1 << 16);
    const Result<Bytes> bytes = read_all(*reader);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().io_error()->kind(), IoKind::Unsupported);
    EXPECT_TRUE(bytes.error().message().ends_with(c.reason)) << bytes.error().message();
  }
}

// The counter sits on the file: by the end it has taken every byte, and progress can follow it.
TEST(DecodingReaderTest, PositionFollowsTheFileUpToItsLength) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(4'000'000, 13);
  const Bytes zstd = testing::zstd_frame(image);
  const auto reader = reader_over(dir / "disk.img.zst", zstd, make_zstd_decoder(), 4096);
  std::vector<std::byte> buffer(1 << 20);
  // One read returns at most 1,048,576 of the 4,000,000 bytes, and input arrives 4096 bytes at a
  // time, so the position should now lie strictly inside the file.
  ASSERT_TRUE(reader->read(buffer));
  EXPECT_GT(reader->compressed_position(), 0u);
  EXPECT_LT(reader->compressed_position(), zstd.size());
  std::uint64_t previous = 0;
  for (;;) {
    const Result<std::size_t> count = reader->read(buffer);
    ASSERT_TRUE(count);
    // Equal positions are allowed, because a read may be served from input that was already taken.
    EXPECT_GE(reader->compressed_position(), previous);
    previous = reader->compressed_position();
    if (*count == 0)
      break;
  }
  // `previous` was also updated by the read that returned 0, so this checks the position at the
  // very end, trailing checksum included.
  EXPECT_EQ(previous, zstd.size());
  EXPECT_EQ(reader->progress_total(), zstd.size());
}

}  // namespace
}  // namespace varnok
