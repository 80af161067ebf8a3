#include "core/image/image_file_name.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/app/ascii_text.h"
#include "core/image/file_name_text.h"

namespace varnok {
namespace {

constexpr std::string_view kPrefix = "varnok-";
constexpr std::size_t kHashDigits = 16;

AppError name_rule_broken() {
  return AppError::invalid_input(
      "image filename must match `varnok-<version>-<16 hex hash>.img` (or .img.gz/.img.zip)");
}

std::string_view without_suffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// "varnok-<version>-<hash>" with the version free to hold dashes or be empty.
std::optional<std::string_view> hash_of_stem(std::string_view stem) {
  if (!stem.starts_with(kPrefix))
    return std::nullopt;
  const std::size_t last_dash = stem.rfind('-');
  if (last_dash < kPrefix.size())
    return std::nullopt;
  const std::string_view hash = stem.substr(last_dash + 1);
  if (hash.size() != kHashDigits || !std::ranges::all_of(hash, is_ascii_hex_digit))
    return std::nullopt;
  return hash;
}

}  // namespace

Result<std::string> parse_image_file_name(const std::filesystem::path& path) {
  const std::optional<std::string> name = file_name_text(path);
  if (!name)
    return fail(AppError::invalid_input("image file name must be valid UTF-8"));
  std::string_view rest = *name;
  rest = rest.ends_with(".gz") ? without_suffix(rest, ".gz") : without_suffix(rest, ".zip");
  if (!rest.ends_with(".img"))
    return fail(name_rule_broken());
  const std::optional<std::string_view> hash = hash_of_stem(without_suffix(rest, ".img"));
  if (!hash)
    return fail(name_rule_broken());
  return ascii_lower(*hash);
}

}  // namespace varnok
