#include "core/catalogue/versions_document.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <regex>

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

ScalarType resolve_plain_scalar(const std::string& text) {
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kBoolean("true|True|TRUE|false|False|FALSE");
  static const std::regex kNumber(
      "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (std::regex_match(text, kNull))
    return ScalarType::Null;
  if (std::regex_match(text, kBoolean))
    return ScalarType::Boolean;
  if (std::regex_match(text, kNumber))
    return ScalarType::Number;
  return ScalarType::Text;
}

ScalarType scalar_type(const YAML::Node& node) {
  if (node.IsNull())
    return ScalarType::Null;
  const std::string& tag = node.Tag();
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
      valid = valid && !url;
      url = as_text(field.second);
      valid = valid && url;
    } else if (key == "requiresAuth") {
      valid = valid && !requires_auth;
      requires_auth = as_boolean(field.second);
      valid = valid && requires_auth;
    }
  }
  if (!valid || !url)
    return std::nullopt;
  return VersionEntry{*url, requires_auth.value_or(false)};
}

tl::expected<VersionEntry, DocumentError> read_entry(const YAML::Node& node) {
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
    if (!version.first.IsScalar()) {
      return tl::unexpected(
          DocumentError{"varnok: version name is not text" + position(version.first)});
    }
    const std::string& name = version.first.Scalar();
    auto entry = read_entry(version.second);
    if (!entry)
      return tl::unexpected(DocumentError{"varnok." + name + ": " + entry.error().text});
    entries.insert_or_assign(name, std::move(*entry));
  }
  return entries;
}

tl::expected<VersionEntries, DocumentError> read_document(const YAML::Node& root) {
  if (!root.IsMap())
    return tl::unexpected(DocumentError{"invalid type, expected a mapping" + position(root)});
  std::optional<YAML::Node> catalogue;
  for (const auto& field : root) {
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
  try {
    auto entries = read_document(root);
    if (!entries)
      return invalid(entries.error().text);
    return std::move(*entries);
  } catch (const YAML::Exception& error) {
    return invalid(error.what());
  }
}

}  // namespace varnok
