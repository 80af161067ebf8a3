/*
 * Compares and lowers text byte by byte through one shared fold, with no use of the locale.
 */
#include "core/app/ascii_text.h"

namespace varnok {
namespace {

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = fold(c);
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view other) {
  // Equal lengths are also what lets the loop index both texts with one counter.
  if (text.size() != other.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fold(text[i]) != fold(other[i]))
      return false;
  }
  return true;
}

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace varnok
