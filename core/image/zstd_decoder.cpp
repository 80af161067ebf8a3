#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "core/image/stream_decoder.h"

namespace varnok {
namespace {

AppError zstd_failure(std::size_t code) {
  const ZSTD_ErrorCode error = ZSTD_getErrorCode(code);
  IoKind kind = IoKind::InvalidData;
  if (error == ZSTD_error_memory_allocation)
    kind = IoKind::Other;
  else if (error == ZSTD_error_frameParameter_windowTooLarge ||
           error == ZSTD_error_frameParameter_unsupported)
    kind = IoKind::Unsupported;
  return AppError::io(IoError::custom(kind, ZSTD_getErrorName(code)));
}

// Every frame of the file in turn (files joined with cat hold several, and skippable frames are
// passed over), with each frame's content checksum checked where it has one.
class ZstdDecoder final : public StreamDecoder {
 public:
  explicit ZstdDecoder(const ZstdDecoderLimits& limits) : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr)
      setup_status_ = ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, limits.window_log_max);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Result<DecodeStep> step(std::span<const std::byte> input, bool input_ends,
                          std::span<std::byte> output) override {
    if (stream_ == nullptr)
      return fail(AppError::io(IoError::custom(IoKind::Other, "out of memory")));
    if (ZSTD_isError(setup_status_))
      return fail(zstd_failure(setup_status_));
    // Asked with no input at a frame's start, the decoder only says how much header it wants.
    if (input.empty() && input_ends && frame_done_)
      return DecodeStep{0, 0, true};
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in);
    if (ZSTD_isError(hint))
      return fail(zstd_failure(hint));
    // 0: a frame ended and all of it was handed out. The file ends only at a frame's end.
    frame_done_ = hint == 0;
    return DecodeStep{in.pos, out.pos, frame_done_ && input_ends && in.pos == input.size()};
  }

 private:
  ZSTD_DStream* stream_;
  std::size_t setup_status_ = 0;
  bool frame_done_ = false;
};

}  // namespace

std::unique_ptr<StreamDecoder> make_zstd_decoder(const ZstdDecoderLimits& limits) {
  return std::make_unique<ZstdDecoder>(limits);
}

std::size_t zstd_input_buffer_size() {
  return ZSTD_DStreamInSize();
}

}  // namespace varnok
