#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/app/app_error.h"

namespace varnok {

enum class InflateFraming {
  Gzip,        // one gzip member: header, deflate data, CRC-32 and length trailer
  RawDeflate,  // deflate data alone, as a ZIP entry stores it
};

struct InflateStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool stream_end = false;  // the member (or the raw stream) ended and its trailer checked out
};

// A streaming deflate decoder. Keeps whatever partial input it needs between steps, so every
// step may be given fresh input.
class Inflater {
 public:
  virtual ~Inflater() = default;

  // Decodes from `input` into `output`; corrupt data or a trailer mismatch is an Io error.
  virtual Result<InflateStep> step(std::span<const std::byte> input,
                                   std::span<std::byte> output) = 0;
  // Starts the next stream (the next gzip member) after one ended.
  virtual void restart() = 0;
};

// The fastest decoder this build has.
std::unique_ptr<Inflater> make_inflater(InflateFraming framing);

std::unique_ptr<Inflater> make_zlib_inflater(InflateFraming framing);
// Null when the build has no ISA-L.
std::unique_ptr<Inflater> make_isal_inflater(InflateFraming framing);

}  // namespace varnok
