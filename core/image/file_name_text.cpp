/*
 * Gives the last component of a path as UTF-8, and refuses it when the native text is malformed.
 * Byte paths are compared with their repaired form, while wide paths are checked unit by unit
 * before they are converted.
 */
#include "core/image/file_name_text.h"

#include <cstdint>

#include "core/app/utf8.h"

namespace varnok {
namespace {

// UTF-16 is valid unless a surrogate is unpaired; UTF-32 unless a value is outside Unicode.
template <typename WideString>
bool is_valid_wide(const WideString& units) {
  const auto is_surrogate = [](std::uint32_t unit, std::uint32_t first) {
    return unit >= first && unit <= first + 0x3FF;
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(units[i]);
    if constexpr (sizeof(typename WideString::value_type) == 2) {
      // A second half met here has no first half before it, because a complete pair is stepped
      // over whole below: of D83D DE00, the loop visits D83D alone.
      if (is_surrogate(unit, 0xDC00))
        return false;
      if (is_surrogate(unit, 0xD800)) {
        if (i + 1 == units.size() ||
            !is_surrogate(static_cast<std::uint32_t>(units[i + 1]), 0xDC00))
          return false;
        ++i;
      }
    } else if (unit > 0x10FFFF || is_surrogate(unit, 0xD800) || is_surrogate(unit, 0xDC00)) {
      return false;
    }
  }
  return true;
}

// Paths are bytes on POSIX systems and UTF-16 on Windows.
template <typename NativeString>
std::optional<std::string> valid_utf8(const NativeString& text) {
  if constexpr (sizeof(typename NativeString::value_type) == 1) {
    if (to_valid_utf8(text) != text)
      return std::nullopt;
    return std::string(text);
  } else {
    if (!is_valid_wide(text))
      return std::nullopt;
    return wide_to_utf8_lossy(text);
  }
}

}  // namespace

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path that ends in a separator, such as "images/", has an empty last component.
  if (name.empty())
    return std::nullopt;
  return valid_utf8(name.native());
}

}  // namespace varnok
