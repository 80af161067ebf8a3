/*
 * Decodes deflate data with zlib, which make_inflater() uses when the build has no ISA-L. The
 * constructor picks the framing through zlib's window bits, step() runs one inflate() call over
 * the given spans, and restart() readies the same stream for the next member. A failed set-up is
 * kept in initialized_ and comes out as an error from step().
 */
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/image/inflater.h"

namespace varnok {
namespace {

constexpr int kMaxWindowBits = 15;
// Added to the window bits, this makes zlib accept gzip framing only: 16 + 15 = 31. Negative bits,
// -15, mean raw deflate without header or trailer.
constexpr int kGzipOnly = 16;

AppError corrupt_data(const char* detail) {
  return AppError::io(IoError::custom(IoKind::InvalidData, detail));
}

class ZlibInflater final : public Inflater {
 public:
  explicit ZlibInflater(InflateFraming framing) {
    const int window_bits =
        framing == InflateFraming::Gzip ? kGzipOnly + kMaxWindowBits : -kMaxWindowBits;
    // Only memory exhaustion makes this fail; the first step then reports it.
    initialized_ = inflateInit2(&stream_, window_bits) == Z_OK;
  }
  ~ZlibInflater() override {
    if (initialized_)
      inflateEnd(&stream_);
  }
  // zlib's internal state points back at stream_, so the object must stay where it was built.
  // Deleting the copies rules out moves as well.
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  Result<InflateStep> step(std::span<const std::byte> input, std::span<std::byte> output) override {
    if (!initialized_)
      return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory")));
    // zlib counts in uInt, so larger spans are cut and the counts tell the caller how far it got.
    constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
    const auto in_size = static_cast<uInt>(std::min(input.size(), kMaxChunk));
    const auto out_size = static_cast<uInt>(std::min(output.size(), kMaxChunk));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    stream_.avail_in = in_size;
    stream_.next_out = reinterpret_cast<Bytef*>(output.data());
    stream_.avail_out = out_size;
    const int status = inflate(&stream_, Z_NO_FLUSH);
    InflateStep step{in_size - stream_.avail_in, out_size - stream_.avail_out,
                     status == Z_STREAM_END};
    // Z_BUF_ERROR only means that no progress was possible. It goes back as a step of 0 and 0, and
    // InflatingReader decides whether the stream was cut short.
    if (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR)
      return step;
    if (status == Z_MEM_ERROR)
      return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory")));
    // zlib usually names the fault itself, such as "incorrect data check" for a CRC mismatch; the
    // fixed text covers a null msg.
    return fail(corrupt_data(stream_.msg != nullptr ? stream_.msg : "corrupt deflate stream"));
  }

  // Keeps the window bits and the allocated state, so the next member is read with the same
  // framing.
  void restart() override { inflateReset(&stream_); }

 private:
  z_stream stream_{};
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<Inflater> make_zlib_inflater(InflateFraming framing) {
  return std::make_unique<ZlibInflater>(framing);
}

}  // namespace varnok
