/*
 * Decodes deflate data with ISA-L where the build has it, and settles at compile time which
 * decoder make_inflater() returns. With VARNOK_HAVE_ISAL set, both factories give the ISA-L
 * decoder; otherwise make_inflater() falls back to zlib and the ISA-L factory gives null. The
 * decoder keeps its history in one inflate_state, while the input and output pointers are set
 * afresh on every step.
 */
#include "core/image/inflater.h"

#if VARNOK_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#endif

namespace varnok {

#if VARNOK_HAVE_ISAL
namespace {

const char* isal_error_text(int status) {
  switch (status) {
    case ISAL_INVALID_WRAPPER:
      return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "corrupt gzip trailer: checksum or length mismatch";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INVALID_SYMBOL:
      return "invalid code in deflate data";
    case ISAL_INVALID_BLOCK:
      return "invalid deflate block";
    default:
      return "corrupt deflate stream";
  }
}

class IsalInflater final : public Inflater {
 public:
  explicit IsalInflater(InflateFraming framing)
      : crc_flag_(framing == InflateFraming::Gzip ? ISAL_GZIP : ISAL_DEFLATE),
        state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    // Has to follow the init call, which clears the flag; left at that, a gzip header would be
    // decoded as deflate data.
    state_->crc_flag = crc_flag_;
  }

  Result<InflateStep> step(std::span<const std::byte> input, std::span<std::byte> output) override {
    // ISA-L counts in 32 bits, so a larger span is cut to 4294967295 bytes. The caller sees the
    // cut in the returned counts and passes the rest again.
    constexpr std::size_t kMaxChunk = std::numeric_limits<std::uint32_t>::max();
    const auto in_size = static_cast<std::uint32_t>(std::min(input.size(), kMaxChunk));
    const auto out_size = static_cast<std::uint32_t>(std::min(output.size(), kMaxChunk));
    // The library's pointer type is not const, but it only reads through next_in.
    state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(input.data()));
    state_->avail_in = in_size;
    state_->next_out = reinterpret_cast<std::uint8_t*>(output.data());
    state_->avail_out = out_size;
    const int status = isal_inflate(state_.get());
    // Only negative codes are errors. Running out of input or output space is not, and shows up in
    // the counts instead.
    if (status < 0) {
      return fail(AppError::io(IoError::custom(IoKind::InvalidData, isal_error_text(status))));
    }
    // ISA-L lowers the avail fields as it works, so the differences are the bytes used: 32768
    // given with 768 left means 32000 consumed. ISAL_BLOCK_FINISH is reached only after the
    // trailer check and once held-back output has been delivered.
    return InflateStep{in_size - state_->avail_in, out_size - state_->avail_out,
                       state_->block_state == ISAL_BLOCK_FINISH};
  }

  void restart() override {
    isal_inflate_reset(state_.get());
    // Sets the framing again so that the next member's header and trailer are parsed like the
    // first one's.
    state_->crc_flag = crc_flag_;
  }

 private:
  std::uint32_t crc_flag_;
  // About 50 KiB of tables and history: kept off the caller's stack.
  std::unique_ptr<inflate_state> state_;
};

}  // namespace

std::unique_ptr<Inflater> make_isal_inflater(InflateFraming framing) {
  return std::make_unique<IsalInflater>(framing);
}

std::unique_ptr<Inflater> make_inflater(InflateFraming framing) {
  return make_isal_inflater(framing);
}

#else

std::unique_ptr<Inflater> make_isal_inflater(InflateFraming) {
  return nullptr;
}

std::unique_ptr<Inflater> make_inflater(InflateFraming framing) {
  return make_zlib_inflater(framing);
}

#endif

}  // namespace varnok
