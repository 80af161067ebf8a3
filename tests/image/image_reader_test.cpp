/*
 * Writes generated images to a temporary folder as raw, gzip, zip, xz and Zstandard files, then
 * checks that each one reads back as the same expanded bytes. The free helpers lead from a path
 * through inspect_image and open_image_reader to a reader, and drain it until a read reports zero
 * bytes. The parameterised fixture works below that path: it joins an ImageFile, an Inflater and
 * an InflatingReader by hand, so that the same gzip and raw deflate streams go through both
 * decoders. Progress counters, skips, replaced files and damaged input are checked as well.
 */
#include "core/image/image_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/flashing/image_stream.h"
#include "core/image/inflating_reader.h"
#include "image/compressed_fixtures.h"
#include "image/image_fixtures.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::TempDir;

// Drains the reader from where it stands, so after a skip it gives only the rest. A count of zero
// is taken as the end of the image, which is why buffer_size has to be above zero. The first error
// drops what was gathered so far.
Result<Bytes> read_all(ImageReader& reader, std::size_t buffer_size) {
  Bytes all;
  std::vector<std::byte> buffer(buffer_size);
  for (;;) {
    Result<std::size_t> count = reader.read(buffer);
    if (!count)
      return fail(count.error());
    if (*count == 0)
      return all;
    // A read may fill less than the buffer; what lies behind the first *count bytes is left over
    // from earlier reads.
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

// The whole image as a new reader of the source delivers it.
Bytes read_all(const ImageSource& source) {
  auto reader = open_image_reader(source);
  EXPECT_TRUE(reader) << reader.error().message();
  // EXPECT_TRUE records a failure but carries on, so this return is what keeps a failed result
  // from being dereferenced.
  if (!reader)
    return {};
  auto bytes = read_all(**reader, 64 * 1024);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

// For files that inspect and open without error. The source dies with this function while the
// reader lives on, so a reader must not lean on the ImageSource object it was opened from. ASSERT
// macros return void and cannot be used in a function with a result, hence EXPECT.
std::unique_ptr<ImageReader> open_reader(const std::filesystem::path& path) {
  auto source = inspect_image(path);
  EXPECT_TRUE(source) << source.error().message();
  auto reader = open_image_reader(*source);
  EXPECT_TRUE(reader) << reader.error().message();
  return std::move(*reader);
}

TEST(ImageReaderTest, EveryFormDeliversTheExpandedImage) {
  TempDir dir;
  const Bytes first = testing::pattern_bytes(300'000, 1);
  const Bytes second = testing::pattern_bytes(70'000, 2);
  const Bytes image = testing::concat({first, second});
  const Bytes gzip = testing::concat({testing::gzip_member(first), testing::gzip_member(second)});
  testing::write_file(dir / "disk.img", image);
  testing::write_file(dir / "disk.img.gz", gzip);
  // The image is the second entry here and the first in the deflated archive below, so simply
  // taking the first entry would deliver the notes.
  testing::write_zip(
      dir / "stored.img.zip",
      {{"notes.txt", first}, {"disk.img", image, testing::ZipFixtureMethod::Stored}});
  testing::write_zip(dir / "deflated.img.zip", {{"disk.img", image}, {"notes.txt", second}});
  // Streams and frames joined one after another, as `cat` joins them: an xz stream of blocks
  // that decode apart, then one of a single block; a Zstandard frame with its checksum, a
  // skippable frame, then one without.
  const Bytes xz =
      testing::concat({testing::xz_stream(first, 64 * 1024), testing::xz_stream(second)});
  const Bytes zstd = testing::concat({testing::zstd_frame(first), testing::zstd_skippable_frame(9),
                                      testing::zstd_frame(second, false)});
  testing::write_file(dir / "disk.img.xz", xz);
  testing::write_file(dir / "disk.img.zst", zstd);

  struct Case {
    std::string name;
    // For a zip this is the expanded size of the entry, while final_position counts its compressed
    // bytes, so the two need not meet at the end. In the other forms both are the size of the
    // file.
    std::uint64_t total;
    std::uint64_t final_position;  // bytes taken from the file by the end
  };
  // std::get throws when the format holds something other than a ZipEntryChoice, so a zip taken
  // for another form ends the test here.
  const auto zip_entry = [&](const std::string& name) {
    return std::get<ZipEntryChoice>(inspect_image(dir / name)->format);
  };
  const Case cases[] = {
      {"disk.img", image.size(), image.size()},
      {"disk.img.gz", gzip.size(), gzip.size()},
      {"stored.img.zip", image.size(), zip_entry("stored.img.zip").compressed_size},
      {"deflated.img.zip", image.size(), zip_entry("deflated.img.zip").compressed_size},
      {"disk.img.xz", xz.size(), xz.size()},
      {"disk.img.zst", zstd.size(), zstd.size()},
  };
  for (const Case& c : cases) {
    // With 7 bytes a decoder has to carry its output over a great many reads, 4093 is a prime that
    // lines up with no block size, and 1 MiB is more than the whole image of 370,000 bytes.
    for (std::size_t buffer_size : {std::size_t{7}, std::size_t{4093}, std::size_t{1} << 20}) {
      const auto reader = open_reader(dir / c.name);
      const Result<Bytes> bytes = read_all(*reader, buffer_size);
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message();
      EXPECT_EQ(*bytes, image) << c.name << " in reads of " << buffer_size;
      EXPECT_EQ(reader->progress_total(), c.total) << c.name;
      EXPECT_EQ(reader->compressed_position(), c.final_position) << c.name;
    }
  }
}

// Passing the start of an image to reach its end costs a seek where the file keeps the bytes as
// they are, and the expansion where it does not; both land on the same byte, and both say so
// when the image ends first.
TEST(ImageReaderTest, SkippingLandsOnTheSameByteInEveryForm) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(200'000, 3);
  testing::write_file(dir / "disk.img", image);
  testing::write_file(dir / "disk.img.gz", testing::gzip_member(image));
  testing::write_zip(dir / "stored.img.zip",
                     {{"disk.img", image, testing::ZipFixtureMethod::Stored},
                      {"notes.txt", testing::pattern_bytes(5000, 4)}});
  testing::write_zip(dir / "deflated.img.zip", {{"disk.img", image}});
  testing::write_file(dir / "disk.img.xz", testing::xz_stream(image, 32 * 1024));
  testing::write_file(dir / "disk.img.zst", testing::zstd_frame(image));

  struct Case {
    std::string name;
    // True where the skipped bytes have to be expanded and so draw input through the counter,
    // false where a seek passes them.
    bool read_to_pass;
  };
  const Case cases[] = {{"disk.img", false},       {"disk.img.gz", true},
                        {"stored.img.zip", false}, {"deflated.img.zip", true},
                        {"disk.img.xz", true},     {"disk.img.zst", true}};
  // Leaves 49,999 of the 200,000 bytes to compare. It is no multiple of the 4096-byte scratch
  // buffer (36 * 4096 = 147,456, and 2,545 more), so passing it in steps of that size ends with a
  // partial one.
  constexpr std::size_t kSkip = 150'001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> scratch(4096);
    const auto reader = open_reader(dir / c.name);
    ASSERT_TRUE(skip_image_bytes(*reader, kSkip, scratch));
    // Has to be checked before the rest is read, as that moves the counter in every form. After a
    // seek it still stands at 0, although 150,001 bytes were passed.
    EXPECT_EQ(reader->compressed_position() > 0, c.read_to_pass);
    const Result<Bytes> rest = read_all(*reader, 4093);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, Bytes(image.begin() + kSkip, image.end()));

    // Starts afresh, since the first reader is at its end. One byte more than the image is the
    // smallest skip that must fail. A file seek can pass the end without an error, and in the
    // stored zip the bytes of the archive go on after the entry, so the length has to be checked
    // and not left to the seek.
    const auto short_one = open_reader(dir / c.name);
    const Status past_end = skip_image_bytes(*short_one, image.size() + 1, scratch);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().message(),
              "Verification failed: read ended before expected verification range");
  }
}

TEST(ImageReaderTest, CounterSitsBelowTheInputBuffer) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(300'000);
  const Bytes gzip = testing::gzip_member(image);
  // With more than two buffers of input the first fill is a full one, and a second fill made too
  // early would show in the position.
  ASSERT_GT(gzip.size(), 2 * InflatingReader::kInputBufferSize);
  testing::write_file(dir / "disk.img.gz", gzip);
  const auto reader = open_reader(dir / "disk.img.gz");
  std::vector<std::byte> one(1);
  ASSERT_TRUE(reader->read(one));
  // The counter moves when input is taken from the file, not when output is handed out: a single
  // byte of output has already drawn in one whole buffer.
  EXPECT_EQ(reader->compressed_position(), InflatingReader::kInputBufferSize);
}

TEST(ImageReaderTest, EachReaderStartsAtTheFirstByte) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(100'000);
  testing::write_file(dir / "disk.img", image);
  const auto source = inspect_image(dir / "disk.img");
  ASSERT_TRUE(source);
  // The first reader is drained before the second one opens, so a file position shared between
  // them would leave the second at the end with nothing to read.
  for (int pass = 0; pass < 2; ++pass) {
    auto reader = open_image_reader(*source);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_all(**reader, 65536).value(), image);
  }
}

// Every reader reads the file that was inspected: another file put at its path, or none at all,
// changes nothing of what a pass reads.
TEST(ImageReaderTest, ReadersReadTheFileThatWasInspected) {
  TempDir dir;
  const Bytes inspected = testing::pattern_bytes(100'000, 1);
  testing::write_file(dir / "disk.img", inspected);
  testing::write_file(dir / "disk.img.gz", testing::gzip_member(inspected));
  testing::write_zip(dir / "disk.img.zip", {{"disk.img", inspected}});
  for (const char* name : {"disk.img", "disk.img.gz", "disk.img.zip"}) {
    SCOPED_TRACE(name);
    const auto source = inspect_image(dir / name);
    ASSERT_TRUE(source) << source.error().message();
    // Has the same length but another pattern, and is neither gzip nor zip, so a reader that
    // opened the path again would deliver other bytes or fail; the size alone would not give the
    // swap away.
    testing::write_file(dir / "other", testing::pattern_bytes(100'000, 2));
    std::error_code renamed;
    std::filesystem::rename(dir / "other", dir / name, renamed);
    if (renamed)
      GTEST_SKIP() << "this system gives no open file's path to another file: "
                   << renamed.message();
    EXPECT_EQ(read_all(*source), inspected) << "after another file took its path";
    std::filesystem::remove(dir / name);
    EXPECT_EQ(read_all(*source), inspected) << "after its path was removed";
  }
}

// Both decoders the build may pick, on the same streams.
class InflaterTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Every name but "zlib" selects the ISA-L decoder. An empty pointer means that the decoder is
  // not in this build, which SetUp turns into a skip before a test body can use it.
  std::unique_ptr<Inflater> make(InflateFraming framing) const {
    return std::string(GetParam()) == "zlib" ? make_zlib_inflater(framing)
                                             : make_isal_inflater(framing);
  }

  // The reader over `bytes` written to a file, as the image readers build it.
  std::unique_ptr<ImageReader> reader_over(const Bytes& bytes, InflateFraming framing) {
    // Each call writes the same file again, so the reader of an earlier call has to be done with
    // by then. In the loops below it is destroyed at the end of each round.
    testing::write_file(dir_ / "stream", bytes);
    auto file = ImageFile::open(dir_ / "stream");
    EXPECT_TRUE(file);
    // The framing goes to the decoder and to the reader, and the two have to agree.
    return std::make_unique<InflatingReader>(std::move(*file), make(framing), framing,
                                             bytes.size());
  }

  void SetUp() override {
    if (!make(InflateFraming::Gzip))
      GTEST_SKIP() << GetParam() << " is not in this build";
  }

  TempDir dir_;
};

TEST_P(InflaterTest, ConcatenatedMembersFormOneImage) {
  const Bytes a = testing::pattern_bytes(100'000, 3);
  // With one byte in the middle member, a single read can span three members: 128 full reads of
  // 777 take 99,456 bytes, and the next could hold 544 of a, the one of b and 232 of c.
  const Bytes b = testing::pattern_bytes(1, 4);
  const Bytes c = testing::pattern_bytes(250'000, 5);
  const Bytes gzip = testing::concat(
      {testing::gzip_member(a), testing::gzip_member(b), testing::gzip_member_with_full_header(c)});
  const auto reader = reader_over(gzip, InflateFraming::Gzip);
  EXPECT_EQ(read_all(*reader, 777).value(), testing::concat({a, b, c}));
}

TEST_P(InflaterTest, MemberMayEndAnywhereInTheInputBuffer) {
  const Bytes a = testing::pattern_bytes(20'000, 6);
  const Bytes b = testing::pattern_bytes(5'000, 7);
  // The size with an empty extra field. Each byte added to that field moves the end of the member
  // by one, so an extra of end - bare puts it exactly at `end`.
  const std::size_t bare = testing::gzip_member_with_full_header(a, 0).size();
  const std::size_t boundary = InflatingReader::kInputBufferSize;
  // Keeps end - bare above zero even at the smallest end, boundary - 12; below that the unsigned
  // subtraction would wrap.
  ASSERT_LT(bare + 12, boundary);
  // The first member's end, and so its 8-byte trailer, moves across the refill boundary.
  for (std::size_t end = boundary - 12; end <= boundary + 12; ++end) {
    // Gzip stores the length of the extra field in 16 bits, so the difference has to fit them. At
    // boundary - 12 the first buffer also holds 12 bytes of the next member, at boundary + 3 the
    // trailer is split five to three, and at boundary + 12 the last four bytes of deflate data
    // come after the refill too.
    const auto extra = static_cast<std::uint16_t>(end - bare);
    const Bytes gzip =
        testing::concat({testing::gzip_member_with_full_header(a, extra), testing::gzip_member(b)});
    const auto reader = reader_over(gzip, InflateFraming::Gzip);
    const Result<Bytes> bytes = read_all(*reader, 1 << 16);
    ASSERT_TRUE(bytes) << "member ends at " << end << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, testing::concat({a, b})) << "member ends at " << end;
  }
}

TEST_P(InflaterTest, RawDeflateEndsAtItsFinalBlock) {
  const Bytes image = testing::pattern_bytes(300'000);
  // Bytes after the stream (the next entry of an archive) are not part of the image.
  const Bytes stream = testing::concat({testing::raw_deflate(image), testing::text_bytes("PK")});
  // Raw deflate has no trailer, so the final block is the only mark of the end. With gzip framing,
  // other bytes after a member are an error, as the damaged streams below show.
  const auto reader = reader_over(stream, InflateFraming::RawDeflate);
  EXPECT_EQ(read_all(*reader, 1 << 16).value(), image);
}

TEST_P(InflaterTest, DamagedStreamsFailWithIoAndKeepFailing) {
  const Bytes image = testing::pattern_bytes(200'000);
  const Bytes member = testing::gzip_member(image);
  const auto with = [&](std::size_t at, std::byte value) {
    Bytes copy = member;
    copy[at] = value;
    return copy;
  };
  struct Case {
    const char* label;
    Bytes bytes;
  };
  // A gzip member ends with its CRC-32 and then its length, four bytes each, lowest byte first. So
  // size - 8 hits the CRC and size - 4 the length, cutting 8 bytes leaves the data whole but
  // unconfirmed, and cutting 100 loses data too. XOR with a non-zero value changes a byte whatever
  // it was.
  const std::vector<Case> cases = {
      {"not gzip", testing::pattern_bytes(5000)},
      {"truncated", Bytes(member.begin(), member.end() - 100)},
      {"trailer missing", Bytes(member.begin(), member.end() - 8)},
      {"crc mismatch", with(member.size() - 8, member[member.size() - 8] ^ std::byte{1})},
      {"length mismatch", with(member.size() - 4, member[member.size() - 4] ^ std::byte{1})},
      {"corrupt data", with(member.size() / 2, member[member.size() / 2] ^ std::byte{0xFF})},
      {"garbage after a member", testing::concat({member, testing::text_bytes("garbage!!!")})},
  };
  for (const Case& c : cases) {
    const auto reader = reader_over(c.bytes, InflateFraming::Gzip);
    // A wrong CRC or length can show only after the last byte of data, so the stream has to be
    // read through to reach the error.
    const Result<Bytes> bytes = read_all(*reader, 1 << 16);
    ASSERT_FALSE(bytes) << c.label;
    EXPECT_EQ(bytes.error().kind(), ErrorKind::Io) << c.label;
    std::vector<std::byte> buffer(16);
    // The failure has to stay: a zero from this second read would look like the regular end of a
    // complete image.
    const auto again = reader->read(buffer);
    ASSERT_FALSE(again) << c.label;
    EXPECT_EQ(again.error().message(), bytes.error().message()) << c.label;
  }
}

// There is no checksum or length to miss here. That the final block never ended is the only sign
// of the cut, so the end of the file must not pass for the end of the image.
TEST_P(InflaterTest, TruncatedRawDeflateFails) {
  const Bytes stream = testing::raw_deflate(testing::pattern_bytes(300'000));
  const auto reader =
      reader_over(Bytes(stream.begin(), stream.end() - 50), InflateFraming::RawDeflate);
  const Result<Bytes> bytes = read_all(*reader, 1 << 16);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Io);
}

INSTANTIATE_TEST_SUITE_P(Decoders, InflaterTest, ::testing::Values("isal", "zlib"));

TEST(ImageReaderTest, GzipNameOverOtherContentOpensAndFailsOnRead) {
  TempDir dir;
  testing::write_file(dir / "disk.img.gz", testing::text_bytes("this is not gzip data at all"));
  // Neither inspection nor opening refuses the file, so the first read is where a caller learns
  // that the content does not match the name.
  const auto reader = open_reader(dir / "disk.img.gz");
  ASSERT_NE(reader, nullptr);
  std::vector<std::byte> buffer(64);
  const auto count = reader->read(buffer);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace varnok
