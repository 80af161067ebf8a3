#pragma once

#include <filesystem>
#include <string_view>

namespace varnok::testing {

// `folder` / `before` + one unit that is not text + `after`: a stray byte where paths are bytes
// (POSIX), an unpaired surrogate where they are UTF-16 (Windows).
inline std::filesystem::path non_unicode_path(const std::filesystem::path& folder,
                                              std::string_view before, std::string_view after) {
  using Unit = std::filesystem::path::value_type;
  std::filesystem::path::string_type name(before.begin(), before.end());
  name.push_back(static_cast<Unit>(sizeof(Unit) == 1 ? 0xFF : 0xD800));
  name.append(after.begin(), after.end());
  return folder / name;
}

}  // namespace varnok::testing
