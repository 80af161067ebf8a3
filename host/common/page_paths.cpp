/*
 * Maps a request path to the page file it names, and a file name to its media type. The path is
 * decoded first and judged afterwards, segment by segment, and a path that fails either step gives
 * no file. The file system is not consulted.
 */
#include "host/common/page_paths.h"

#include <algorithm>
#include <array>
#include <utility>

namespace varnok::host {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Two characters must follow the percent sign: in "%2" at index 0, 0 + 2 reaches the size 2
    // and the escape is refused.
    if (i + 2 >= text.size())
      return std::nullopt;
    const auto high = hex_digit(text[i + 1]);
    const auto low = hex_digit(text[i + 2]);
    if (!high || !low)
      return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    decoded += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return decoded;
}

// Every segment must name a file or folder: no empty, "." or ".." segments.
bool is_plain_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != path.npos)
    return false;
  std::size_t start = 1;
  // The bound is inclusive so that a trailing slash is refused: in "/a/" start becomes 3, the
  // size, and the last segment is empty.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != segment.npos)
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> page_file_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/")
    request_path = "/index.html";
  // Decoding once, before the check, lets "%2e%2e" be seen as "..".
  std::optional<std::string> decoded = percent_decoded(request_path);
  if (!decoded || !is_plain_path(*decoded))
    return std::nullopt;
  return decoded;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  }};
  // The comparison is case-sensitive, so ".PNG" gets the general type.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension))
      return type;
  }
  return "application/octet-stream";
}

}  // namespace varnok::host
