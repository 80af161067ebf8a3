#include "core/flashing/size_text.h"

#include <array>
#include <charconv>
#include <string_view>

namespace varnok {
namespace {

constexpr std::array<std::string_view, 5> kUnits{"B", "kB", "MB", "GB", "TB"};

// The shortest digits that read back as the same double, as the page's number formatting takes
// them before rounding: 1.15 is rounded as 1.15, although the double is a little below it.
std::string shortest_digits(double value) {
  std::array<char, 400> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  std::string digits(text.data(), result.ptr);
  if (digits.find('.') == std::string::npos)
    digits += ".0";
  return digits + "0";
}

// Adds one to the decimal number in `digits` (digits only).
void increment(std::string& digits) {
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    if (*digit != '9') {
      ++*digit;
      return;
    }
    *digit = '0';
  }
  digits.insert(digits.begin(), '1');
}

std::string grouped(const std::string& digits) {
  std::string result;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    if (index > 0 && (digits.size() - index) % 3 == 0)
      result += ',';
    result += digits[index];
  }
  return result;
}

// One fraction digit, the half rounded up, a zero fraction left out.
std::string one_fraction_digit(double value) {
  const std::string digits = shortest_digits(value);
  const std::size_t point = digits.find('.');
  // The whole part and the first fraction digit as one number of tenths.
  std::string tenths = digits.substr(0, point) + digits[point + 1];
  if (digits[point + 2] >= '5')
    increment(tenths);
  const std::string whole = tenths.substr(0, tenths.size() - 1);
  const char fraction = tenths.back();
  std::string text = grouped(whole.empty() ? "0" : whole);
  if (fraction != '0')
    text += std::string(".") + fraction;
  return text;
}

}  // namespace

std::string format_size_text(std::uint64_t bytes) {
  // The page divides the size as a double, step by step; so does this, to read the same.
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  return one_fraction_digit(value) + " " + std::string(kUnits[unit]);
}

}  // namespace varnok
