/*
 * Turns text into JSON values and back, and holds the non-template helpers of the record codec. A
 * parse drives StrictSax, which checks each event and forwards it to a builder that fills the
 * caller's root; a handler that returns false ends the parse and leaves its reason in error().
 * Storage kinds use one name table in both directions, and the codec_detail functions only word
 * decode errors.
 */
#include "core/app/json_codec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace varnok {
namespace {

// Indexed by the numeric value of StorageKind, so the order must match the enum: LikelySdCard is 1
// and gives "likelySdCard".
constexpr std::array<std::string_view, 5> kStorageKindNames = {"sdCard", "likelySdCard", "mmcCard",
                                                               "usbStorage", "otherStorage"};

// Builds the document with the library's own parser while remembering the keys of every open
// object, so a repeated key stops the parse.
class StrictSax {
 public:
  StrictSax(Json& root, std::optional<std::size_t> max_depth)
      : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    if (!open_level())
      return false;
    // Arrays push no key set, so once an inner array closes, the back is still the set of the
    // object around it.
    open_keys_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(std::string& key) {
    if (!open_keys_.back().insert(key).second) {
      error_ = "duplicate field `" + key + "`";
      return false;
    }
    return dom_.key(key);
  }
  bool end_object() {
    open_keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return open_level() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open_level() {
    ++depth_;
    // With a limit of 2, `[[1]]` passes and `[[[` stops at its third bracket; a limit of 0 admits
    // only scalars.
    if (max_depth_ && depth_ > *max_depth_) {
      error_ = "arrays and objects nest deeper than " + std::to_string(*max_depth_) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::optional<std::size_t> max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> open_keys_;
  std::string error_;
};

}  // namespace

Decoded<Json> parse_json_strict(std::string_view text, std::optional<std::size_t> max_depth) {
  Json root;
  StrictSax sax(root, max_depth);
  // Strict mode demands the end of the input after the value, so `{} x` fails instead of yielding
  // the object.
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  if (!ok)
    return tl::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

std::string dump_json_text(const Json& value) {
  // An indent of -1 keeps the text on one line, and newlines inside strings are escaped, which the
  // line-based writer messages depend on.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view storage_kind_name(StorageKind kind) {
  return kStorageKindNames.at(static_cast<std::size_t>(kind));
}

std::optional<StorageKind> storage_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStorageKindNames.size(); ++i) {
    if (kStorageKindNames[i] == name)
      return static_cast<StorageKind>(i);
  }
  return std::nullopt;
}

Json encode_band_ghz(float value) {
  // JSON has no NaN or infinity, so these become null, which an optional float reads back as
  // absent.
  if (!std::isfinite(value))
    return nullptr;
  // The shortest text that reads back as this float, read again as a double, is the number a
  // person wrote; the writer then prints doubles with at least one fractional digit.
  std::array<char, 32> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  double widened = value;
  std::from_chars(text.data(), end, widened);
  return widened;
}

namespace codec_detail {

std::string type_mismatch(const Json& json, std::string_view expected) {
  return std::string("invalid type: ") + json.type_name() + ", expected " + std::string(expected);
}

// Each enclosing level adds its prefix as the error travels outwards, so the path reads from the
// outside in: field `targets`: element 0: field `device`: invalid type: number, expected a string.
DecodeError in_field(std::string_view key, const DecodeError& error) {
  return "field `" + std::string(key) + "`: " + error;
}

}  // namespace codec_detail
}  // namespace varnok
