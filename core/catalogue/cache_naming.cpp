#include "core/catalogue/cache_naming.h"

#include <optional>

#include "core/image/image_endings.h"

namespace varnok {
namespace {

constexpr int kFirstNumber = 2;
constexpr int kLastNumber = 9999;

bool is_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Drops one trailing slash per round until a piece is left: "a/b.img//" gives "b.img", and slashes
// alone give an empty view.
std::string_view last_path_piece(std::string_view url) {
  while (!url.empty()) {
    const std::size_t slash = url.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!piece.empty())
      return piece;
    url.remove_suffix(1);
  }
  return {};
}

std::string_view before_first(std::string_view text, char separator) {
  // Without the separator find() gives npos, and substr then keeps the whole text.
  return text.substr(0, text.find(separator));
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as taken.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The first free "stem-N" + tail in `folder`, N from 2 to 9999.
std::optional<std::filesystem::path> first_free_numbered(const std::filesystem::path& folder,
                                                         const std::string& stem,
                                                         const std::string& tail) {
  for (int number = kFirstNumber; number <= kLastNumber; ++number) {
    std::filesystem::path candidate = folder / (stem + "-" + std::to_string(number) + tail);
    if (!name_taken(candidate))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view image_suffix_of(std::string_view file_name) {
  const std::optional<ImageEnding> ending = find_image_ending(file_name);
  if (!ending)
    return {};
  return file_name.substr(file_name.size() - ending->text.size());
}

std::string sanitize_file_component(std::string_view text) {
  std::string safe;
  // A multi-byte character gives one "_" from its lead byte, and its continuation bytes are
  // skipped: "é v1.img" becomes "__v1.img", then "v1.img" once the ends are stripped.
  for (char c : text) {
    if (is_allowed(c))
      safe.push_back(c);
    else if (!is_utf8_continuation(c))
      safe.push_back('_');
  }
  const std::size_t first = safe.find_first_not_of('_');
  if (first == std::string::npos)
    return "varnok-image";
  return safe.substr(first, safe.find_last_not_of('_') + 1 - first);
}

std::string cache_file_name(std::string_view version_name, std::string_view url) {
  // Cuts off the query and the fragment: "os.img.gz?x=1#top" leaves "os.img.gz", which is then
  // used as the name.
  const std::string_view piece = before_first(before_first(last_path_piece(url), '?'), '#');
  if (!piece.empty()) {
    std::string name = sanitize_file_component(piece);
    if (!image_suffix_of(name).empty())
      return name;
  }
  return "varnok-" + sanitize_file_component(version_name) + ".img";
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  std::filesystem::path partial = final_path;
  // Appends to the name instead of replacing its extension: "os.img" gives "os.img.part", and a
  // bare "os" gives "os.download.part".
  partial += final_path.has_extension() ? ".part" : ".download.part";
  return partial;
}

std::filesystem::path unique_image_path(const std::filesystem::path& path,
                                        std::uint64_t process_id) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().string();
  const std::string_view suffix = image_suffix_of(name);
  // The number goes before the whole image suffix, so "os.img.gz" becomes "os-2.img.gz" and not
  // "os.img-2.gz". Names without an image suffix, or with all those numbers taken, go on to the
  // split at the last dot.
  if (!suffix.empty()) {
    const std::string stem = name.substr(0, name.size() - suffix.size());
    if (auto free = first_free_numbered(folder, stem, std::string(suffix)))
      return *free;
  }
  const std::size_t dot = name.rfind('.');
  // A dot at the very front, as in ".cache", belongs to the stem and starts no extension.
  const bool has_extension = dot != std::string::npos && dot > 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  if (stem.empty())
    stem = "varnok-image";
  const std::string tail = has_extension ? name.substr(dot) : std::string();
  if (auto free = first_free_numbered(folder, stem, tail))
    return *free;
  return folder / (stem + "-" + std::to_string(process_id));
}

}  // namespace varnok
