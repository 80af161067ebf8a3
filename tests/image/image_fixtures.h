#pragma once

#include <minizip/zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image/sha256.h"

// Image files made by the tests themselves: plain, gzip (one or several members) and ZIP
// archives with chosen entry names, methods and stated sizes.
namespace varnok::testing {

using Bytes = std::vector<std::byte>;

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("varnok-image-test-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Deterministic bytes with runs and repeats, so they compress without being trivial. Made a word
// at a time: some tests need tens of mebibytes, also in sanitizer builds.
inline Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes bytes(size);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random() % 3 == 0 ? random() : (i / 97) * 0x0101010101010101u;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<std::byte>(word >> (8 * k));
  }
  return bytes;
}

inline Bytes text_bytes(const std::string& text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(data, data + text.size());
}

inline void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write fixture " + path.string());
}

inline Bytes concat(std::initializer_list<std::span<const std::byte>> parts) {
  Bytes all;
  for (const auto part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One deflate stream: gzip framing (window bits 31) or raw (-15). Level 0 stores the bytes in
// deflate's own blocks, so that streams of equally long data are equally long.
inline Bytes deflate_bytes(std::span<const std::byte> data, int window_bits, int level = 1) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

inline Bytes gzip_member(std::span<const std::byte> data) {
  return deflate_bytes(data, 16 + 15);
}

// A gzip member as long as any other of data as long.
inline Bytes gzip_stored(std::span<const std::byte> data) {
  return deflate_bytes(data, 16 + 15, 0);
}

inline Bytes raw_deflate(std::span<const std::byte> data) {
  return deflate_bytes(data, -15);
}

// A gzip member whose header carries every optional field (extra data, file name, comment and
// header CRC), as archiving tools write them.
inline Bytes gzip_member_with_full_header(std::span<const std::byte> data,
                                          std::uint16_t extra_length = 4) {
  const std::string fields = std::string("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10) +
                             static_cast<char>(extra_length & 0xFF) +
                             static_cast<char>(extra_length >> 8) + std::string(extra_length, 'x') +
                             "disk.img" + '\0' + "comment" + '\0';
  Bytes member = concat({std::as_bytes(std::span(fields.data(), fields.size()))});
  const uLong header_crc =
      crc32(0, reinterpret_cast<const Bytef*>(member.data()), static_cast<uInt>(member.size()));
  member.push_back(static_cast<std::byte>(header_crc & 0xFF));
  member.push_back(static_cast<std::byte>((header_crc >> 8) & 0xFF));
  const Bytes plain = gzip_member(data);
  // zlib's own member has a bare 10-byte header; its deflate data and trailer follow it.
  member.insert(member.end(), plain.begin() + 10, plain.end());
  return member;
}

enum class ZipFixtureMethod { Stored, Deflated };

struct ZipFixtureEntry {
  std::string name;
  Bytes data;
  ZipFixtureMethod method = ZipFixtureMethod::Deflated;
  // Written as they are, with the method and the uncompressed size the archive states; for
  // entries a reader must refuse.
  std::optional<int> stated_method = std::nullopt;
  std::optional<std::uint64_t> stated_uncompressed_size = std::nullopt;
  bool stated_encrypted = false;
};

// Sets a 16-bit field of every local and central header of `name`, at the given offsets into
// each: the ZIP writer refuses to write methods and flags it cannot produce itself.
inline void patch_zip_headers(const std::filesystem::path& path, const std::string& name,
                              std::size_t local_offset, std::size_t central_offset, int value) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  struct Header {
    std::string signature;
    std::size_t name_length_at, name_at, field_at;
  };
  for (const Header& header :
       {Header{"PK\x03\x04", 26, 30, local_offset}, Header{"PK\x01\x02", 28, 46, central_offset}}) {
    for (std::size_t at = bytes.find(header.signature); at != std::string::npos;
         at = bytes.find(header.signature, at + 1)) {
      if (bytes.compare(at + header.name_at, u16(at + header.name_length_at), name) != 0)
        continue;
      file.seekp(static_cast<std::streamoff>(at + header.field_at));
      const char field[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
      file.write(field, 2);
    }
  }
}

inline void write_zip(const std::filesystem::path& path,
                      const std::vector<ZipFixtureEntry>& entries) {
  // minizip opens by narrow name on every platform.
  zipFile zip = zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr)
    throw std::runtime_error("zipOpen64");
  for (const ZipFixtureEntry& entry : entries) {
    zip_fileinfo info{};
    const bool raw = entry.stated_method || entry.stated_uncompressed_size;
    int method = entry.stated_method.value_or(entry.method == ZipFixtureMethod::Stored ? 0 : 8);
    if (method != 0 && method != 8)
      method = 0;
    int status = zipOpenNewFileInZip2_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                         nullptr, method, method == 0 ? 0 : 6, raw ? 1 : 0, 0);
    if (status == ZIP_OK && !entry.data.empty())
      status =
          zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size()));
    if (status == ZIP_OK && raw) {
      const auto crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                             static_cast<uInt>(entry.data.size()));
      status = zipCloseFileInZipRaw64(
          zip, entry.stated_uncompressed_size.value_or(entry.data.size()), crc);
    } else if (status == ZIP_OK) {
      status = zipCloseFileInZip(zip);
    }
    if (status != ZIP_OK)
      throw std::runtime_error("zip entry " + entry.name);
  }
  zipClose(zip, nullptr);
  for (const ZipFixtureEntry& entry : entries) {
    if (entry.stated_method && *entry.stated_method != 0 && *entry.stated_method != 8)
      patch_zip_headers(path, entry.name, 8, 10, *entry.stated_method);
    if (entry.stated_encrypted)
      patch_zip_headers(path, entry.name, 6, 8, 1);
  }
}

// The image hash of these bytes, computed here without the checksum code under test (the
// SHA-256 itself is pinned by its known-answer test).
inline std::string expected_hash(std::span<const std::byte> bytes) {
  const std::unique_ptr<Sha256> sha = make_sha256();
  sha->update(bytes);
  const Sha256Digest digest = sha->finish();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex += kDigits[std::to_integer<int>(digest[i]) >> 4];
    hex += kDigits[std::to_integer<int>(digest[i]) & 0xF];
  }
  return hex;
}

}  // namespace varnok::testing
