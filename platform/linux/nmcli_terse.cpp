/*
 * Scans a line once from the left: "a\:b:c" gives "a:b" and "c", and an empty line gives one empty
 * field.
 */
#include "platform/linux/nmcli_terse.h"

namespace varnok {

std::vector<std::string> split_nmcli_terse_line(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace varnok
