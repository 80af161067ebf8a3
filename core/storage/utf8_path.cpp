/*
 * Copies the bytes into char8_t text, which std::filesystem reads as UTF-8.
 */
#include "core/storage/utf8_path.h"

#include <string>

namespace varnok {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace varnok
