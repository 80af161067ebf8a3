/*
 * Takes a path's file name apart from the right: the image ending goes first, then the last dash
 * splits off the hash, which is returned in lower case. The first step that does not fit ends in
 * an invalid-input error, with a text of its own only for a name that is not valid UTF-8. The stem
 * and the hash are views into one local string, so that string must outlive both.
 */
#include "core/image/image_file_name.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/app/ascii_text.h"
#include "core/app/failure_texts.h"
#include "core/image/file_name_text.h"
#include "core/image/image_endings.h"

namespace varnok {
namespace {

constexpr std::string_view kPrefix = "varnok-";
constexpr std::size_t kHashDigits = 16;

AppError name_rule_broken() {
  return AppError::invalid_input(std::string(failure_text::kImageNameRule) +
                                 " (or .img.gz/.img.zip)");
}

// The name without its image ending, which must stand exactly as the table writes it.
std::optional<std::string_view> stem_of(std::string_view name) {
  for (const ImageEnding& ending : kImageEndings) {
    if (name.ends_with(ending.text))
      return name.substr(0, name.size() - ending.text.size());
  }
  return std::nullopt;
}

// "varnok-<version>-<hash>" with the version free to hold dashes or be empty.
std::optional<std::string_view> hash_of_stem(std::string_view stem) {
  if (!stem.starts_with(kPrefix))
    return std::nullopt;
  const std::size_t last_dash = stem.rfind('-');
  // The prefix holds dashes at its end only, at index 6, so a last dash there means that no second
  // dash divides version from hash: "varnok-0123456789abcdef" is refused. In
  // "varnok--0123456789abcdef" the last dash is at 7, which passes as an empty version.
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
  const std::optional<std::string_view> stem = stem_of(*name);
  if (!stem)
    return fail(name_rule_broken());
  const std::optional<std::string_view> hash = hash_of_stem(*stem);
  if (!hash)
    return fail(name_rule_broken());
  return ascii_lower(*hash);
}

}  // namespace varnok
