#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/app/app_error.h"

namespace varnok {

struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  // The whole input was decoded and checked to its end: nothing more will come.
  bool finished = false;
};

// A streaming decoder of a whole compressed file, every stream or frame the file holds in turn.
// Keeps whatever partial input and output it needs between steps, so every step may be given
// fresh input. Used from one thread at a time.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;

  // Decodes from `input` into `output`. `input_ends` says that no input follows `input`, so a
  // stream cut short can be told from one still arriving. Damaged or unsupported data is an Io
  // error carrying the decoder's description of it.
  virtual Result<DecodeStep> step(std::span<const std::byte> input, bool input_ends,
                                  std::span<std::byte> output) = 0;
};

// How much a decoder may take; the defaults serve images, tests and fuzzers choose less.
struct XzDecoderLimits {
  // Worker threads for files whose blocks can be decoded apart (as `xz -T0` writes them); 0 for
  // one per processor.
  std::uint32_t threads = 0;
  // Above this the threads are fewer; 0 for a quarter of the machine's memory, as xz does.
  std::uint64_t threading_memory = 0;
  // Above this the file is refused. No limit by default: the memory a file needs follows from its
  // dictionary, which the person who packed it chose.
  std::uint64_t memory_limit = UINT64_MAX;
};

struct ZstdDecoderLimits {
  // The largest window, as a power of two: 31 takes files packed with `zstd --long=31`.
  int window_log_max = 31;
};

std::unique_ptr<StreamDecoder> make_xz_decoder(const XzDecoderLimits& limits = {});
std::unique_ptr<StreamDecoder> make_zstd_decoder(const ZstdDecoderLimits& limits = {});

// The input buffer each decoder reads best through.
std::size_t xz_input_buffer_size();
std::size_t zstd_input_buffer_size();

}  // namespace varnok
