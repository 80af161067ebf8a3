/*
 * Reads YAML text into entries that pair each version name with an address and whether it needs
 * authentication. parse_versions_document loads the text, read_document finds the `varnok`
 * mapping, and read_catalogue passes each version's value to read_entry. Structure errors travel
 * up as DocumentError text and become one output-parse error at the top, where yaml-cpp's
 * exceptions end as well. Scalars are typed by tag and spelling, so an unquoted number or boolean
 * is not accepted where text is required.
 */
#include "core/catalogue/versions_document.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string_view>

namespace varnok {
namespace {

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum VersionEntry";

// A structure error with the place in the document it was found.
struct DocumentError {
  std::string text;
};

std::string position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null())
    return {};
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// yaml-cpp keeps plain scalars as text; the YAML 1.2 core schema decides what they are. Only a
// quoted or !!str scalar, or a plain one that is no null, boolean or number, is text.
enum class ScalarType { Text, Null, Boolean, Number };

bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Drops the leading characters that `accepts`; answers how many there were.
std::size_t skip_while(std::string_view& text, bool (*accepts)(char)) {
  std::size_t count = 0;
  while (count < text.size() && accepts(text[count]))
    ++count;
  text.remove_prefix(count);
  return count;
}

bool skip_one_of(std::string_view& text, std::string_view characters) {
  if (text.empty() || characters.find(text.front()) == std::string_view::npos)
    return false;
  text.remove_prefix(1);
  return true;
}

// Needs at least one accepted character and nothing after the run, so an empty text fails.
bool is_digits(std::string_view text, bool (*accepts)(char)) {
  return skip_while(text, accepts) > 0 && text.empty();
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_decimal_number(std::string_view text) {
  skip_one_of(text, "-+");
  // Digits may be missing on one side of the dot but not on both: "1." and ".5" are numbers, "."
  // is not. In "1.4.2" the second dot is left over, so the final test makes it text, whereas "1.4"
  // is a number.
  if (skip_while(text, is_decimal_digit) == 0) {
    if (!skip_one_of(text, ".") || skip_while(text, is_decimal_digit) == 0)
      return false;
  } else if (skip_one_of(text, ".")) {
    skip_while(text, is_decimal_digit);
  }
  if (skip_one_of(text, "eE")) {
    skip_one_of(text, "-+");
    if (skip_while(text, is_decimal_digit) == 0)
      return false;
  }
  return text.empty();
}

bool is_special_float(std::string_view text) {
  // Tested before the sign is dropped because this form takes none: "-.nan" stays text while
  // "-.inf" is a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return true;
  skip_one_of(text, "-+");
  return text == ".inf" || text == ".Inf" || text == ".INF";
}

// Matched by hand rather than with std::regex, whose matcher recurses once per character and
// overflows the stack on a long scalar.
bool is_number(std::string_view text) {
  // These prefixes take no sign and need a digit after them: "0x1F" is a number, "0x" and "+0x1F"
  // are text.
  if (text.starts_with("0o"))
    return is_digits(text.substr(2), is_octal_digit);
  if (text.starts_with("0x"))
    return is_digits(text.substr(2), is_hex_digit);
  return is_decimal_number(text) || is_special_float(text);
}

ScalarType resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return ScalarType::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return ScalarType::Boolean;
  }
  if (is_number(text))
    return ScalarType::Number;
  return ScalarType::Text;
}

ScalarType scalar_type(const YAML::Node& node) {
  if (node.IsNull())
    return ScalarType::Null;
  const std::string& tag = node.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "123" is text while a plain 123 is
  // judged by its spelling below.
  if (tag == "!" || tag == "tag:yaml.org,2002:str")
    return ScalarType::Text;
  return resolve_plain_scalar(node.Scalar());
}

std::optional<std::string> as_text(const YAML::Node& node) {
  if (!node.IsScalar() || scalar_type(node) != ScalarType::Text)
    return std::nullopt;
  return node.Scalar();
}

std::optional<bool> as_boolean(const YAML::Node& node) {
  if (!node.IsScalar() || scalar_type(node) != ScalarType::Boolean)
    return std::nullopt;
  // The type check has already limited the scalar to the true and false spellings, so it is not
  // empty and its first letter decides.
  const char first = node.Scalar().front();
  return first == 't' || first == 'T';
}

// The mapping form: `url` required, `requiresAuth` an optional boolean, other keys ignored.
std::optional<VersionEntry> read_detailed(const YAML::Node& node) {
  if (!node.IsMap())
    return std::nullopt;
  std::optional<std::string> url;
  std::optional<bool> requires_auth;
  bool valid = true;
  for (const auto& field : node) {
    const std::optional<std::string> key = as_text(field.first);
    if (key == "url") {
      // `url` is already set when the key appears again, so a duplicate refuses the mapping. A
      // first value of the wrong type has already cleared `valid`, which stays false from then on.
      valid = valid && !url;
      url = as_text(field.second);
      valid = valid && url;
    } else if (key == "requiresAuth") {
      valid = valid && !requires_auth;
      // A quoted "true" is text, not a boolean, and refuses the whole entry instead of falling
      // back to false.
      requires_auth = as_boolean(field.second);
      valid = valid && requires_auth;
    }
  }
  if (!valid || !url)
    return std::nullopt;
  return VersionEntry{*url, requires_auth.value_or(false)};
}

tl::expected<VersionEntry, DocumentError> read_entry(const YAML::Node& node) {
  // The short form, a bare address, means no authentication. The address is taken as written; its
  // scheme is not checked here.
  if (std::optional<std::string> url = as_text(node))
    return VersionEntry{*url, false};
  if (std::optional<VersionEntry> detailed = read_detailed(node))
    return *detailed;
  return tl::unexpected(DocumentError{std::string(kNoVariant) + position(node)});
}

tl::expected<VersionEntries, DocumentError> read_catalogue(const YAML::Node& catalogue) {
  if (!catalogue.IsMap()) {
    return tl::unexpected(
        DocumentError{"varnok: invalid type, expected a mapping" + position(catalogue)});
  }
  VersionEntries entries;
  for (const auto& version : catalogue) {
    // Any scalar will do as a name, unlike the other keys: a plain 1.4 is accepted and keeps its
    // spelling "1.4". A null key is not a scalar and fails.
    if (!version.first.IsScalar()) {
      return tl::unexpected(
          DocumentError{"varnok: version name is not text" + position(version.first)});
    }
    const std::string& name = version.first.Scalar();
    auto entry = read_entry(version.second);
    if (!entry)
      return tl::unexpected(DocumentError{"varnok." + name + ": " + entry.error().text});
    // If a name comes twice, the later entry replaces the earlier one, whereas a second `varnok`
    // key is an error.
    entries.insert_or_assign(name, std::move(*entry));
  }
  return entries;
}

tl::expected<VersionEntries, DocumentError> read_document(const YAML::Node& root) {
  // An empty text loads as a null node, so it is refused here.
  if (!root.IsMap())
    return tl::unexpected(DocumentError{"invalid type, expected a mapping" + position(root)});
  std::optional<YAML::Node> catalogue;
  for (const auto& field : root) {
    // Other top-level keys are passed over, whatever their type.
    if (as_text(field.first) != "varnok")
      continue;
    if (catalogue)
      return tl::unexpected(DocumentError{"duplicate field `varnok`" + position(field.first)});
    catalogue = field.second;
  }
  if (!catalogue)
    return tl::unexpected(DocumentError{"missing field `varnok`"});
  return read_catalogue(*catalogue);
}

}  // namespace

Result<VersionEntries> parse_versions_document(std::string_view text) {
  const auto invalid = [](const std::string& reason) {
    return fail(AppError::output_parse("invalid versions.yaml: " + reason));
  };
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return invalid(error.what());
  }
  // Reading nodes can throw as loading can, so this step has its own handler and callers get an
  // error value either way.
  try {
    auto entries = read_document(root);
    if (!entries)
      return invalid(entries.error().text);
    // The local result carries a different error type, so the entries are moved out of it into the
    // returned one.
    return std::move(*entries);
  } catch (const YAML::Exception& error) {
    return invalid(error.what());
  }
}

}  // namespace varnok
