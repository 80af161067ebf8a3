#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// What a 206 response promises: the body ends the file at `expected_end` (exclusive), and the
// whole image is `total` bytes (0 when the server wrote "*").
struct ContentRange {
  std::uint64_t expected_end = 0;
  std::uint64_t total = 0;

  bool operator==(const ContentRange&) const = default;
};

// Accepts only "bytes S-E/T" (or "/*") whose range starts at the resume offset, whose total
// covers the range, and whose length matches a declared Content-Length.
Result<ContentRange> parse_content_range(std::string_view header, std::uint64_t resume_offset,
                                         std::optional<std::uint64_t> content_length);

// The image length a 416 answer names in its "bytes */T"; nothing for any other text.
std::optional<std::uint64_t> unsatisfied_range_length(std::string_view header);

}  // namespace varnok
