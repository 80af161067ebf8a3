/*
 * Builds an image of zeros a little over 4 GiB, once as a sparse raw file and once as gzip, and
 * checks that checksum validation accepts both and reports their full expanded size. The hash is
 * worked out first, because its first eight bytes in hex become part of both file names. The gzip
 * file is pieced together from two compressed chunks, one of them written over and over.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "core/image/image_checksum.h"
#include "core/image/image_reader.h"
#include "image/image_fixtures.h"
#include "support/recording_event_sink.h"

// Slow: images past 4 GiB, where a 32-bit size or the gzip trailer's size field would wrap.
namespace varnok {
namespace {

using testing::Bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Comes to 4,298,113,024 bytes; cut to 32 bits, that would read as 3,145,728, just the 3 MiB.
constexpr std::uint64_t kImageMiB = 4 * 1024 + 3;  // 4 GiB and 3 MiB

// A single gzip member of zeros, made without compressing every byte: once the window holds
// zeros, the deflate blocks of the next mebibyte of zeros decode the same wherever they stand,
// so they are repeated.
void write_zero_gzip(const std::filesystem::path& path, std::uint64_t mebibytes) {
  z_stream stream{};
  // Negative window bits make zlib write raw deflate, so the gzip header and trailer are added by
  // hand below.
  ASSERT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const Bytes zeros(kMiB);
  const auto flushed_block = [&] {
    Bytes out(kMiB);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary without a final block, which lets the chunks be joined
    // as plain bytes, and keeps the window for the next call.
    EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  // Starts with an empty window, so it has to come first and only once; the second chunk may refer
  // back to zeros before it.
  const Bytes first = flushed_block();
  const Bytes repeated = flushed_block();
  deflateEnd(&stream);

  const uLong crc_of_mib = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  uLong crc = crc_of_mib;
  // Extends the CRC by one mebibyte a round without reading the zeros again.
  for (std::uint64_t i = 1; i < mebibytes; ++i)
    crc = crc32_combine(crc, crc_of_mib, static_cast<z_off_t>(kMiB));
  // Gzip keeps the size modulo 2^32, so this field says 3 MiB.
  const auto size_field = static_cast<std::uint32_t>(mebibytes * kMiB);

  std::ofstream out(path, std::ios::binary);
  const unsigned char header[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(first.data()),
            static_cast<std::streamsize>(first.size()));
  for (std::uint64_t i = 1; i < mebibytes; ++i) {
    out.write(reinterpret_cast<const char*>(repeated.data()),
              static_cast<std::streamsize>(repeated.size()));
  }
  // None of the flushed blocks is marked final, so without this one the deflate stream would have
  // no end.
  const unsigned char final_empty_block[] = {0x03, 0x00};
  out.write(reinterpret_cast<const char*>(final_empty_block), sizeof final_empty_block);
  for (const std::uint32_t field : {static_cast<std::uint32_t>(crc), size_field}) {
    for (int shift = 0; shift < 32; shift += 8)
      out.put(static_cast<char>((field >> shift) & 0xFF));
  }
  ASSERT_TRUE(out);
}

std::string hash_of_zeros(std::uint64_t mebibytes) {
  const std::unique_ptr<Sha256> sha = make_sha256();
  const Bytes zeros(kMiB);
  for (std::uint64_t i = 0; i < mebibytes; ++i)
    sha->update(zeros);
  const Sha256Digest digest = sha->finish();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex += kDigits[std::to_integer<int>(digest[i]) >> 4];
    hex += kDigits[std::to_integer<int>(digest[i]) & 0xF];
  }
  return hex;
}

TEST(SlowImageTest, ImagesPastFourGibibytesKeepTheirFullSize) {
  testing::TempDir dir;
  const std::string hash = hash_of_zeros(kImageMiB);
  const auto raw = dir / ("varnok-big-" + hash + ".img");
  const auto gzip = dir / ("varnok-big-" + hash + ".img.gz");
  { std::ofstream create(raw, std::ios::binary); }
  std::filesystem::resize_file(raw, kImageMiB * kMiB);  // sparse: no disk space needed
  write_zero_gzip(gzip, kImageMiB);

  testing::RecordingEventSink sink;
  CancelFlag cancel;
  ChecksumMemo memo;
  for (const auto& path : {raw, gzip}) {
    const auto source = inspect_image(path);
    ASSERT_TRUE(source) << source.error().message();
    const auto checked = validate_image_checksum(*source, sink, cancel, memo);
    ASSERT_TRUE(checked) << path << ": " << checked.error().message();
    EXPECT_EQ(checked->expanded_size, kImageMiB * kMiB) << path;
  }
}

}  // namespace
}  // namespace varnok
