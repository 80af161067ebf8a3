#include <algorithm>

#include "core/image/image_file_name.h"
#include "fuzz_support.h"

// The hash promised by an image's file name, from any path the user can pick.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(varnok::fuzz::as_text(data, size));
  const varnok::Result<std::string> hash =
      varnok::parse_image_file_name(std::filesystem::path(text));
  if (!hash)
    return 0;
  varnok::fuzz::require(hash->size() == 16, "the hash has 16 digits");
  varnok::fuzz::require(
      std::all_of(hash->begin(), hash->end(),
                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
      "the hash is lower-case hex");
  return 0;
}
