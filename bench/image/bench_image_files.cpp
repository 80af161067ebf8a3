/*
 * Generates one pseudo-random image and writes it in three forms in a single pass. Each block goes
 * unchanged to the raw file and through one zlib stream, whose output is written to both the gzip
 * file and the ZIP entry, so the two hold identical deflate bytes. The running CRC-32 and the
 * total size then close both containers. The generator's seed is fixed, so equal sizes give equal
 * image content.
 */
#include "bench_image_files.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace varnok::bench {
namespace {

// Must stay one MiB: image sizes are given in mebibytes and multiplied by this.
constexpr std::size_t kBlock = 1024 * 1024;

class ImageContent {
 public:
  ImageContent() : vocabulary_(64 * 1024) {
    // The literal has 28 characters, so the modulus keeps its terminating NUL out of the
    // vocabulary.
    for (auto& byte : vocabulary_)
      byte = static_cast<unsigned char>("etaoinshrdlu \n/._-0123456789"[random_() % 28]);
  }

  // The next mebibyte: 35% zeros, 25% random, 40% snippets of a small vocabulary.
  void next_block(std::vector<unsigned char>& block) {
    const auto kind = random_() % 100;
    if (kind < 35) {
      std::fill(block.begin(), block.end(), 0);
    } else if (kind < 60) {
      // Writes four bytes per step, so the block size has to be a multiple of 4.
      for (std::size_t i = 0; i < block.size(); i += 4) {
        const auto value = static_cast<std::uint32_t>(random_());
        for (std::size_t k = 0; k < 4; ++k)
          block[i + k] = static_cast<unsigned char>(value >> (8 * k));
      }
    } else {
      fill_text(block);
    }
  }

 private:
  void fill_text(std::vector<unsigned char>& block) {
    std::size_t at = 0;
    while (at < block.size()) {
      // A snippet is 4 to 63 bytes, cut to the room left. Starting at least 64 bytes before the
      // vocabulary's end keeps the copy inside it.
      const std::size_t length = std::min<std::size_t>(4 + random_() % 60, block.size() - at);
      const std::size_t from = random_() % (vocabulary_.size() - 64);
      std::copy_n(vocabulary_.begin() + static_cast<std::ptrdiff_t>(from), length,
                  block.begin() + static_cast<std::ptrdiff_t>(at));
      at += length;
      // A random byte separates the snippets, unless the last one filled the block exactly.
      if (at < block.size())
        block[at++] = static_cast<unsigned char>(random_());
    }
  }

  std::mt19937_64 random_{20260101};
  std::vector<unsigned char> vocabulary_;
};

void write_all(std::ofstream& out, const unsigned char* data, std::size_t size) {
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out)
    throw std::runtime_error("write failed");
}

void put_le32(std::ofstream& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.put(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

BenchImageFiles make_bench_images(const std::filesystem::path& dir, std::uint64_t mebibytes) {
  BenchImageFiles files{dir / "bench.img", dir / "bench.img.gz", dir / "bench.img.zip",
                        mebibytes * kBlock};
  std::ofstream raw(files.raw, std::ios::binary);
  std::ofstream gzip(files.gzip, std::ios::binary);
  zipFile zip = zipOpen64(files.zip.c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo info{};
  // Sizes that do not fit 32 bits need ZIP64 fields: 4095 MiB gives 0, 4096 MiB gives 1.
  const int zip64 = files.expanded_size >= 0xFFFFFFFFull ? 1 : 0;
  if (zip == nullptr || zipOpenNewFileInZip2_64(zip, "bench.img", &info, nullptr, 0, nullptr, 0,
                                                nullptr, Z_DEFLATED, 6, 1, zip64) != ZIP_OK) {
    throw std::runtime_error("cannot create the ZIP archive");
  }
  const unsigned char gzip_header[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  write_all(gzip, gzip_header, sizeof gzip_header);

  z_stream stream{};
  // Negative window bits make zlib emit bare deflate data without its own header, as both
  // containers bring their own framing.
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> block(kBlock);
  std::vector<unsigned char> compressed(kBlock);
  ImageContent content;
  uLong crc = crc32(0, nullptr, 0);
  // Calls deflate until it leaves room in the output buffer, which means the input is used up and
  // the block can be refilled. When finishing, it goes on until the stream reports its end.
  const auto deflate_into_outputs = [&](int flush) {
    int status = Z_OK;
    do {
      stream.next_out = compressed.data();
      stream.avail_out = static_cast<uInt>(compressed.size());
      status = deflate(&stream, flush);
      const std::size_t produced = compressed.size() - stream.avail_out;
      write_all(gzip, compressed.data(), produced);
      zipWriteInFileInZip(zip, compressed.data(), static_cast<unsigned>(produced));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  for (std::uint64_t i = 0; i < mebibytes; ++i) {
    content.next_block(block);
    write_all(raw, block.data(), block.size());
    crc = crc32(crc, block.data(), static_cast<uInt>(block.size()));
    stream.next_in = block.data();
    stream.avail_in = static_cast<uInt>(block.size());
    deflate_into_outputs(Z_NO_FLUSH);
  }
  // deflate may still hold back data from earlier blocks; this writes it out together with the end
  // of the stream.
  deflate_into_outputs(Z_FINISH);
  deflateEnd(&stream);
  put_le32(gzip, static_cast<std::uint32_t>(crc));
  // The gzip trailer keeps the size modulo 2^32, so a 4097 MiB image is recorded as 1048576 bytes.
  put_le32(gzip, static_cast<std::uint32_t>(files.expanded_size));
  // The entry was opened in raw mode, where minizip sees compressed bytes only, so it has to be
  // told the expanded size and the CRC.
  zipCloseFileInZipRaw64(zip, files.expanded_size, crc);
  zipClose(zip, nullptr);
  return files;
}

}  // namespace varnok::bench
