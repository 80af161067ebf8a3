#include <lzma.h>

#include <algorithm>
#include <string>

#include "core/image/stream_decoder.h"

namespace varnok {
namespace {

// Large enough that a call hands the threaded decoder whole blocks' worth of input at a time.
constexpr std::size_t kInputBufferSize = 1024 * 1024;

AppError decoder_failure(IoKind kind, std::string text) {
  return AppError::io(IoError::custom(kind, std::move(text)));
}

AppError xz_failure(lzma_ret status, std::uint64_t memory_limit) {
  switch (status) {
    case LZMA_MEM_ERROR:
      return decoder_failure(IoKind::Other, "out of memory");
    case LZMA_MEMLIMIT_ERROR:
      return decoder_failure(IoKind::Unsupported, "the file needs more than " +
                                                      std::to_string(memory_limit / (1024 * 1024)) +
                                                      " MiB of memory to expand");
    case LZMA_FORMAT_ERROR:
      return decoder_failure(IoKind::InvalidData, "not in the xz format");
    case LZMA_OPTIONS_ERROR:
      return decoder_failure(IoKind::Unsupported, "compression options this decoder does not know");
    case LZMA_DATA_ERROR:
      return decoder_failure(IoKind::InvalidData, "compressed data is corrupt");
    case LZMA_BUF_ERROR:
      return decoder_failure(IoKind::EndOfData, "the file ends before its data does");
    default:
      return decoder_failure(IoKind::Other, "xz decoder error " + std::to_string(status));
  }
}

// Every stream of the file in turn (files joined with cat hold several), each block on a worker
// thread of its own where the block headers carry their sizes. The decoder
// checks each block's integrity check and each stream's index.
class XzDecoder final : public StreamDecoder {
 public:
  explicit XzDecoder(const XzDecoderLimits& limits) : memory_limit_(limits.memory_limit) {
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads =
        limits.threads != 0 ? limits.threads : std::max<std::uint32_t>(lzma_cputhreads(), 1);
    options.memlimit_threading =
        limits.threading_memory != 0 ? limits.threading_memory : lzma_physmem() / 4;
    // Reads the whole input as it comes rather than waiting on a timer: the reader blocks anyway.
    options.timeout = 0;
    options.memlimit_stop = limits.memory_limit;
    init_status_ = lzma_stream_decoder_mt(&stream_, &options);
  }
  ~XzDecoder() override { lzma_end(&stream_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  Result<DecodeStep> step(std::span<const std::byte> input, bool input_ends,
                          std::span<std::byte> output) override {
    if (init_status_ != LZMA_OK)
      return fail(xz_failure(init_status_, memory_limit_));
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream_.avail_in = input.size();
    stream_.next_out = reinterpret_cast<std::uint8_t*>(output.data());
    stream_.avail_out = output.size();
    // Joined streams end only where the file does, so the end is told to the decoder.
    const lzma_ret status = lzma_code(&stream_, input_ends ? LZMA_FINISH : LZMA_RUN);
    const DecodeStep step{input.size() - stream_.avail_in, output.size() - stream_.avail_out,
                          status == LZMA_STREAM_END};
    if (status == LZMA_OK || status == LZMA_STREAM_END)
      return step;
    // No progress is possible: without more input, a stream cut short.
    if (status == LZMA_BUF_ERROR && !input_ends)
      return step;
    return fail(xz_failure(status, memory_limit_));
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_ret init_status_ = LZMA_OK;
  std::uint64_t memory_limit_;
};

}  // namespace

std::unique_ptr<StreamDecoder> make_xz_decoder(const XzDecoderLimits& limits) {
  return std::make_unique<XzDecoder>(limits);
}

std::size_t xz_input_buffer_size() {
  return kInputBufferSize;
}

}  // namespace varnok
