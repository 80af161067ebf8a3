/*
 * Parses arbitrary header text and checks that an accepted range agrees with the resume offset,
 * the total and the body length. A rejected header ends the run without a finding.
 */
#include <limits>

#include "core/catalogue/content_range.h"
#include "fuzz_support.h"

// A Content-Range header against a resume offset and an optional Content-Length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto resume_offset = input.ConsumeIntegral<std::uint64_t>();
  std::optional<std::uint64_t> content_length;
  if (input.ConsumeBool())
    content_length = input.ConsumeIntegral<std::uint64_t>();
  const std::string header = input.ConsumeRemainingBytesAsString();

  const varnok::Result<varnok::ContentRange> range =
      varnok::parse_content_range(header, resume_offset, content_length);
  if (!range)
    return 0;
  varnok::fuzz::require(range->expected_end > resume_offset, "a range holds at least one byte");
  varnok::fuzz::require(range->total == 0 || range->total >= range->expected_end,
                        "the total covers the range");
  // `expected_end` is exclusive: resuming at 100 with an end of 200 needs a body of exactly 100
  // bytes, if a length was given.
  varnok::fuzz::require(!content_length || *content_length == range->expected_end - resume_offset,
                        "the body length matches the range");
  return 0;
}
