#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/image/image_reader.h"
#include "fuzz_support.h"

namespace varnok::fuzz {

// Expanded bytes beyond this are not read: a small input can still describe a large image, and a
// run must not spend its time copying zeros.
inline constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

struct ReadOutcome {
  std::string bytes;
  bool failed = false;
};

// Reads the image to its end, to its first error or to the limit. A reader that failed must keep
// failing when asked again.
inline ReadOutcome read_image(ImageReader& reader, std::size_t limit = kReadLimit) {
  ReadOutcome outcome;
  std::array<std::byte, 64 * 1024> buffer{};
  while (outcome.bytes.size() < limit) {
    const Result<std::size_t> count = reader.read(buffer);
    if (!count) {
      outcome.failed = true;
      require(!reader.read(buffer).has_value(), "a failed reader keeps failing");
      break;
    }
    require(*count <= buffer.size(), "a read fills at most the buffer");
    if (*count == 0)
      break;
    outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  return outcome;
}

}  // namespace varnok::fuzz
