/*
 * Sorts trimmed script output into no rows, several or one by its start alone, leaving the real
 * JSON checks to the caller.
 */
#include "core/storage/json_rows.h"

#include "core/app/ascii_text.h"

namespace varnok::json_rows_detail {

RowsShape rows_shape(std::string_view trimmed) {
  if (trimmed.empty() || equals_ignoring_ascii_case(trimmed, "null"))
    return RowsShape::None;
  return trimmed.front() == '[' ? RowsShape::Array : RowsShape::Single;
}

AppError invalid_json_output(const DecodeError& error) {
  return AppError::output_parse("invalid JSON output: " + error);
}

}  // namespace varnok::json_rows_detail
