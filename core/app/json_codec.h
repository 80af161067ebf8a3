#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "core/app/record_fields.h"

namespace varnok {

// Objects keep their keys in insertion order, which is the order records are written in.
using Json = nlohmann::ordered_json;

// Why an argument could not be decoded; the command host shows it when it rejects a call.
using DecodeError = std::string;
template <typename T>
using Decoded = tl::expected<T, DecodeError>;

// Parses JSON text, rejecting an object that names a key twice (which a lenient reader would
// silently resolve to one of the values). With `max_depth`, text whose arrays and objects nest
// deeper is refused as soon as the parser opens the first level too many, before any of it is
// built: a document that deep would later exhaust the stack of whatever walks it.
Decoded<Json> parse_json_strict(std::string_view text,
                                std::optional<std::size_t> max_depth = std::nullopt);

// The JSON text of `value`, always valid UTF-8: a string that holds invalid sequences (a name
// read from the system) has each replaced by U+FFFD rather than failing the whole text.
std::string dump_json_text(const Json& value);

// The two functions are inverses over the names in one table; an unknown name gives nullopt.
std::string_view storage_kind_name(StorageKind kind);
std::optional<StorageKind> storage_kind_from_name(std::string_view name);

// A band such as 2.4f must read 2.4, not 2.4000000953674316, and 5 must read 5.0.
Json encode_band_ghz(float value);

// ---- encoding ----

inline Json encode(const std::string& value) {
  return value;
}
// A string literal passed to encode would land here: pointer to bool is a standard conversion and
// outranks the user-defined one to std::string.
inline Json encode(bool value) {
  return value;
}
inline Json encode(std::uint64_t value) {
  return value;
}
inline Json encode(std::uint32_t value) {
  return value;
}
inline Json encode(std::int32_t value) {
  return value;
}
inline Json encode(float value) {
  return encode_band_ghz(value);
}
inline Json encode(StorageKind value) {
  return std::string(storage_kind_name(value));
}

// Declared ahead of the optional and vector encoders, whose contents may be records.
template <IsRecord Record>
Json encode(const Record& record);

// An empty optional is written as null, so its key still appears in the record's object.
template <typename T>
Json encode(const std::optional<T>& value) {
  return value ? encode(*value) : Json(nullptr);
}

template <typename T>
Json encode(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values)
    array.push_back(encode(value));
  return array;
}

// The overloads for standard types must stay above this definition. For a member such as
// std::vector<std::string>, argument-dependent lookup searches only std, so an encode declared
// further down would not be found. The comma fold runs left to right, which gives the keys the
// order of the table.
template <IsRecord Record>
Json encode(const Record& record) {
  Json object = Json::object();
  std::apply(
      [&](const auto&... field) {
        ((object[std::string(field.key)] = encode(record.*(field.member))), ...);
      },
      RecordFields<Record>::fields);
  return object;
}

// ---- decoding ----

template <typename T>
struct Decoder;

// The primary Decoder has no definition, so decoding into an unsupported type fails at compile
// time.
template <typename T>
Decoded<T> decode(const Json& json) {
  return Decoder<T>::decode(json);
}

namespace codec_detail {

std::string type_mismatch(const Json& json, std::string_view expected);
DecodeError in_field(std::string_view key, const DecodeError& error);

// Lets decode_object_field tell at compile time whether a missing key is allowed.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fold in Decoder<Record> calls this for every field and ignores the returned bool; `error` is
// what links the calls. Once it is set, later fields do nothing, so the first problem in table
// order is the one reported.
template <typename Record, typename Member>
bool decode_object_field(const Json& object, const Field<Record, Member>& field, Record& record,
                         DecodeError& error) {
  if (!error.empty())
    return false;
  const auto found = object.find(std::string(field.key));
  if (found == object.end()) {
    if constexpr (IsOptional<Member>::value) {
      record.*(field.member) = std::nullopt;
      return true;
    } else {
      // A default in the struct does not stand in for a missing key: without "requiresAuth" a
      // RemoteVersion is refused, although the member defaults to false.
      error = "missing field `" + std::string(field.key) + "`";
      return false;
    }
  }
  Decoded<Member> value = decode<Member>(*found);
  if (!value) {
    error = in_field(field.key, value.error());
    return false;
  }
  record.*(field.member) = std::move(*value);
  return true;
}

// Array form has no missing fields: the caller has already matched the length to the field count,
// so `index` is in range.
template <typename Record, typename Member>
bool decode_array_field(const Json& array, std::size_t index, const Field<Record, Member>& field,
                        Record& record, DecodeError& error) {
  if (!error.empty())
    return false;
  Decoded<Member> value = decode<Member>(array.at(index));
  if (!value) {
    error = in_field(field.key, value.error());
    return false;
  }
  record.*(field.member) = std::move(*value);
  return true;
}

}  // namespace codec_detail

template <>
struct Decoder<std::string> {
  static Decoded<std::string> decode(const Json& json) {
    if (!json.is_string())
      return tl::unexpected(codec_detail::type_mismatch(json, "a string"));
    return json.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static Decoded<bool> decode(const Json& json) {
    if (!json.is_boolean())
      return tl::unexpected(codec_detail::type_mismatch(json, "a boolean"));
    return json.get<bool>();
  }
};

// The parser stores non-negative whole numbers as unsigned, so 5 passes while -1 and 5.0 are
// refused. A Json built in code from a signed int is refused too, even when positive.
template <>
struct Decoder<std::uint64_t> {
  static Decoded<std::uint64_t> decode(const Json& json) {
    if (!json.is_number_unsigned()) {
      return tl::unexpected(codec_detail::type_mismatch(json, "an unsigned integer"));
    }
    return json.get<std::uint64_t>();
  }
};

template <>
struct Decoder<std::uint32_t> {
  // The range is checked at 64 bits before narrowing; otherwise 4294967296 would turn into 0.
  static Decoded<std::uint32_t> decode(const Json& json) {
    if (!json.is_number_unsigned() ||
        json.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(codec_detail::type_mismatch(json, "a 32-bit unsigned integer"));
    }
    return static_cast<std::uint32_t>(json.get<std::uint64_t>());
  }
};

template <>
struct Decoder<std::int32_t> {
  static Decoded<std::int32_t> decode(const Json& json) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Unsigned values are compared as unsigned. Read as int64, 18446744073709551615 would turn
    // into -1 and pass the range check.
    const bool fits = json.is_number_integer() &&
                      (json.is_number_unsigned()
                           ? json.get<std::uint64_t>() <= kMax
                           : json.get<std::int64_t>() >= kMin && json.get<std::int64_t>() <= kMax);
    if (!fits)
      return tl::unexpected(codec_detail::type_mismatch(json, "a 32-bit integer"));
    return static_cast<std::int32_t>(json.get<std::int64_t>());
  }
};

template <>
struct Decoder<float> {
  // Whole numbers are accepted as well, so 5 reads as 5.0f.
  static Decoded<float> decode(const Json& json) {
    if (!json.is_number())
      return tl::unexpected(codec_detail::type_mismatch(json, "a number"));
    return static_cast<float>(json.get<double>());
  }
};

template <>
struct Decoder<StorageKind> {
  // An unknown name gets the same message as a wrong type: "sdcard" gives "invalid type: string,
  // expected a storage kind".
  static Decoded<StorageKind> decode(const Json& json) {
    if (json.is_string()) {
      if (auto kind = storage_kind_from_name(json.get_ref<const std::string&>()))
        return *kind;
    }
    return tl::unexpected(codec_detail::type_mismatch(json, "a storage kind"));
  }
};

template <typename T>
struct Decoder<std::optional<T>> {
  // Null is a successful decode to an empty optional; an error from the inner decoder passes
  // through map unchanged.
  static Decoded<std::optional<T>> decode(const Json& json) {
    if (json.is_null())
      return std::optional<T>();
    return Decoder<T>::decode(json).map([](T value) { return std::optional<T>(std::move(value)); });
  }
};

template <typename T>
struct Decoder<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& json) {
    if (!json.is_array())
      return tl::unexpected(codec_detail::type_mismatch(json, "an array"));
    std::vector<T> values;
    values.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      // The first bad element ends the decode, and its zero-based index goes into the message.
      Decoded<T> value = Decoder<T>::decode(json[i]);
      if (!value)
        return tl::unexpected("element " + std::to_string(i) + ": " + value.error());
      values.push_back(std::move(*value));
    }
    return values;
  }
};

// A record reads from an object (unknown keys ignored, optional keys may be missing) or from an
// array that holds every field in order.
template <IsRecord Record>
struct Decoder<Record> {
  static Decoded<Record> decode(const Json& json) {
    constexpr auto& fields = RecordFields<Record>::fields;
    constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    Record record{};
    // An empty string means no error so far, so every failure has to set a non-empty text.
    DecodeError error;
    if (json.is_object()) {
      std::apply(
          [&](const auto&... field) {
            (codec_detail::decode_object_field(json, field, record, error), ...);
          },
          fields);
    } else if (json.is_array()) {
      // The length must match exactly, optional fields included: a DownloadVersionRequest without
      // auth is an array of three whose last element is null.
      if (json.size() != field_count) {
        return tl::unexpected("invalid length " + std::to_string(json.size()) + ", expected " +
                              std::to_string(field_count) + " elements");
      }
      std::apply(
          [&](const auto&... field) {
            // The comma fold evaluates left to right, so each index++ meets the field at that
            // position in the table.
            std::size_t index = 0;
            (codec_detail::decode_array_field(json, index++, field, record, error), ...);
          },
          fields);
    } else {
      error = codec_detail::type_mismatch(json, "an object or an array");
    }
    if (!error.empty())
      return tl::unexpected(error);
    return record;
  }
};

}  // namespace varnok
