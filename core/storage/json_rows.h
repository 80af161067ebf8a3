#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/json_codec.h"
#include "core/app/utf8.h"

namespace varnok {

namespace json_rows_detail {

// ConvertTo-Json prints nothing (or null) for no objects, an array for several and a bare
// object for exactly one; this tells the three apart.
enum class RowsShape { None, Array, Single };
RowsShape rows_shape(std::string_view trimmed);

AppError invalid_json_output(const DecodeError& error);

template <IsRecord Row>
Decoded<Row> decode_row(const Json& json) {
  // A row is always an object; the positional form of the command records does not apply here.
  if (!json.is_object())
    return tl::unexpected(codec_detail::type_mismatch(json, "an object"));
  return decode<Row>(json);
}

}  // namespace json_rows_detail

// Reads the rows that a PowerShell script ending in ConvertTo-Json printed.
template <IsRecord Row>
Result<std::vector<Row>> parse_json_rows(std::string_view output) {
  using namespace json_rows_detail;
  const std::string_view text = trim_whitespace(output);
  const RowsShape shape = rows_shape(text);
  if (shape == RowsShape::None)
    return std::vector<Row>{};
  Decoded<Json> json = parse_json_strict(text);
  if (!json)
    return fail(invalid_json_output(json.error()));
  std::vector<Row> rows;
  if (shape == RowsShape::Single) {
    Decoded<Row> row = decode_row<Row>(*json);
    if (!row)
      return fail(invalid_json_output(row.error()));
    rows.push_back(std::move(*row));
    return rows;
  }
  if (!json->is_array())
    return fail(invalid_json_output(codec_detail::type_mismatch(*json, "an array")));
  for (std::size_t i = 0; i < json->size(); ++i) {
    Decoded<Row> row = decode_row<Row>((*json)[i]);
    if (!row)
      return fail(invalid_json_output("element " + std::to_string(i) + ": " + row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace varnok
