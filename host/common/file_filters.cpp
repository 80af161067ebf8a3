/*
 * Turns file extensions into the pattern text that file dialogs expect, one glob per extension or
 * one joined list for Windows.
 */
#include "host/common/file_filters.h"

#include <cctype>

namespace varnok::host {

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A bracket holds the character literally.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::string windows_filter_spec(const std::vector<std::string>& extensions) {
  std::string spec;
  for (const std::string& extension : extensions) {
    std::string kept;
    for (char c : extension) {
      // An extension "i;m*g" is kept as "img".
      if (c != '*' && c != '?' && c != ';' && c != '\0')
        kept += c;
    }
    if (kept.empty())
      continue;
    if (!spec.empty())
      spec += ';';
    spec += "*." + kept;
  }
  // When no extension survives, the filter shows all files.
  return spec.empty() ? "*.*" : spec;
}

}  // namespace varnok::host
