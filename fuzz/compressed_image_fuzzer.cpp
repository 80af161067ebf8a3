#include <algorithm>
#include <array>

#include "core/app/app_error.h"
#include "core/image/decoding_reader.h"
#include "core/image/image_file.h"
#include "fuzz_support.h"
#include "image_reading.h"

namespace {

using namespace varnok;

// Far below the machine's memory, so that a header asking for a huge dictionary or window is a
// refusal here rather than an allocation the fuzzer counts against its limit.
constexpr std::uint64_t kMemoryLimit = 256 * 1024 * 1024;
constexpr int kWindowLogMax = 27;
// Each input is read twice; a few bytes of either form can stand for many mebibytes.
constexpr std::size_t kReadLimit = 8 * 1024 * 1024;

fuzz::ReadOutcome read_with(const std::filesystem::path& path,
                            std::unique_ptr<StreamDecoder> decoder, std::size_t input_buffer) {
  Result<ImageFile> file = ImageFile::open(path);
  fuzz::require(file.has_value(), "the scratch file opens");
  DecodingReader reader(std::move(*file), std::move(decoder), input_buffer, "fuzzed", path, 0);
  fuzz::ReadOutcome outcome = fuzz::read_image(reader, kReadLimit);
  fuzz::require(reader.compressed_position() <= std::filesystem::file_size(path),
                "the reader takes no more than the file holds");
  if (outcome.failed) {
    std::array<std::byte, 1> probe{};
    const Result<std::size_t> again = reader.read(probe);
    fuzz::require(again.error().kind() == ErrorKind::Io, "a decoding failure is an I/O error");
    fuzz::require(again.error().message().find(path_text(path)) != std::string::npos,
                  "a decoding failure names the image");
  }
  return outcome;
}

std::unique_ptr<StreamDecoder> xz_decoder(std::uint32_t threads) {
  return make_xz_decoder({.threads = threads, .memory_limit = kMemoryLimit});
}

std::unique_ptr<StreamDecoder> zstd_decoder() {
  return make_zstd_decoder({.window_log_max = kWindowLogMax});
}

}  // namespace

// A .img.xz file (every stream and block, through the threaded decoder) or a .img.zst file (every
// frame), chosen by the first byte. Two ways of reading one file must agree. xz with one worker
// and with several: the threaded decoder hands out the same bytes before the same failure.
// Zstandard through a tiny input buffer and through the usual one: libzstd checks a frame's
// stated content size only where it decodes the whole frame in one call, so one way may refuse a
// frame the other takes (the image's hash refuses it in the end), but never do the two hand out
// different bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  static fuzz::ScratchFile file("varnok-1.0.0-0123456789abcdef.img");
  const std::filesystem::path& path = file.write(fuzz::as_text(data + 1, size - 1));
  fuzz::ReadOutcome first, second;
  if ((data[0] & 1) != 0) {
    first = read_with(path, zstd_decoder(), 7);
    second = read_with(path, zstd_decoder(), zstd_input_buffer_size());
  } else {
    first = read_with(path, xz_decoder(1), 13);
    second = read_with(path, xz_decoder(3), xz_input_buffer_size());
  }
  const bool zstd = data[0] & 1;
  if (!zstd || (!first.failed && !second.failed)) {
    fuzz::require(first.failed == second.failed, "both ways fail alike");
    fuzz::require(first.bytes == second.bytes, "both ways expand alike");
  } else {
    const std::size_t common = std::min(first.bytes.size(), second.bytes.size());
    fuzz::require(first.bytes.compare(0, common, second.bytes, 0, common) == 0,
                  "both ways expand alike as far as both go");
  }
  return 0;
}
