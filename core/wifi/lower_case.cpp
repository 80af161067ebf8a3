#include "core/wifi/lower_case.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/app/utf8.h"

namespace varnok {
namespace {

// A run of upper-case letters whose lower-case forms lie at a fixed distance. With a stride of 2
// only every other code point, starting at `first`, is upper case (the paired Latin and Cyrillic
// blocks, where each capital is directly followed by its small letter).
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t offset;
  std::uint8_t stride;
};

constexpr std::array<CaseRun, 33> kCaseRuns = {{
    {0x41, 0x5A, 32, 1},        {0xC0, 0xD6, 32, 1},        {0xD8, 0xDE, 32, 1},
    {0x100, 0x12F, 1, 2},       {0x132, 0x137, 1, 2},       {0x139, 0x148, 1, 2},
    {0x14A, 0x177, 1, 2},       {0x178, 0x178, -121, 1},    {0x179, 0x17E, 1, 2},
    {0x386, 0x386, 38, 1},      {0x388, 0x38A, 37, 1},      {0x38C, 0x38C, 64, 1},
    {0x38E, 0x38F, 63, 1},      {0x391, 0x3A1, 32, 1},      {0x3A3, 0x3AB, 32, 1},
    {0x3D8, 0x3EF, 1, 2},       {0x400, 0x40F, 80, 1},      {0x410, 0x42F, 32, 1},
    {0x460, 0x481, 1, 2},       {0x48A, 0x4BF, 1, 2},       {0x4C0, 0x4C0, 15, 1},
    {0x4C1, 0x4CE, 1, 2},       {0x4D0, 0x52F, 1, 2},       {0x531, 0x556, 48, 1},
    {0x1E00, 0x1E95, 1, 2},     {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFF, 1, 2},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1},
    {0x2160, 0x216F, 16, 1},    {0x24B6, 0x24CF, 26, 1},    {0xFF21, 0xFF3A, 32, 1},
}};

constexpr char32_t kCapitalIWithDot = 0x130;

char32_t lower_code_point(char32_t cp) {
  for (const CaseRun& run : kCaseRuns) {
    if (cp < run.first || cp > run.last)
      continue;
    if ((cp - run.first) % run.stride != 0)
      return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.offset);
  }
  return cp;
}

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80)
    return 1;
  if (lead < 0xE0)
    return 2;
  if (lead < 0xF0)
    return 3;
  return 4;
}

}  // namespace

std::string to_lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    const std::size_t length = std::min(sequence_length(lead), text.size() - pos);
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + i]) & 0x3F);
    if (cp == kCapitalIWithDot) {
      out += "i\xCC\x87";  // i followed by a combining dot above keeps the dot
    } else {
      append_utf8(out, lower_code_point(cp));
    }
    pos += length;
  }
  return out;
}

}  // namespace varnok
