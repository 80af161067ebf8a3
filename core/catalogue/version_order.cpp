/*
 * Turns version names into numeric keys and sorts versions by them. version_rank takes the first
 * word of a name, drops a leading "v" and splits at the first dash into release and pre-release;
 * if either part cannot be read, the name has no rank. order_versions computes each key once
 * before sorting, then moves the versions back in their new order.
 */
#include "core/catalogue/version_order.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/app/ascii_text.h"
#include "core/app/utf8.h"

namespace varnok {
namespace {

std::string_view first_word(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // The text is trimmed, so its tail is never all white space: a shorter trimmed tail means
    // a white-space character starts here.
    const std::string_view rest = trimmed.substr(i);
    if (trim_whitespace(rest).data() != rest.data())
      return trimmed.substr(0, i);
  }
  return trimmed;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end of the text counts as failure, so "3x" is refused rather than read as
  // 3.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Needs exactly three numbers: "1.4.2" gives 1,000,000 + 4,000 + 2 = 1,004,002, while "1.4" has no
// rank. The weights keep the parts apart while minor and patch stay below 1000.
std::optional<double> release_rank(std::string_view core) {
  double rank = 0;
  double weight = 1'000'000;
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = core.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos))
      return std::nullopt;
    const std::optional<std::uint64_t> number = parse_u64(core.substr(0, dot));
    if (!number)
      return std::nullopt;
    rank += static_cast<double>(*number) * weight;
    weight /= 1000;
    core = last ? std::string_view() : core.substr(dot + 1);
  }
  return rank;
}

}  // namespace

std::optional<double> version_rank(std::string_view name) {
  std::string_view word = first_word(name);
  if (word.empty())
    return std::nullopt;
  if (word.front() == 'v')
    word.remove_prefix(1);
  const std::size_t dash = word.find('-');
  std::optional<double> rank = release_rank(word.substr(0, dash));
  if (!rank || dash == std::string_view::npos)
    return rank;
  const std::string_view suffix = word.substr(dash + 1);
  const std::size_t digit = suffix.find_first_of("0123456789");
  if (digit == std::string_view::npos)
    return std::nullopt;
  // The slice starts with a digit, so the value is neither negative nor NaN; the divisor below is
  // at least 1 and ranks stay comparable.
  const std::optional<double> pre_release = parse_double(suffix.substr(digit));
  if (!pre_release)
    return std::nullopt;
  // "1.4.2-rc3" gives 1,004,002 - 1/4 = 1,004,001.75 and "rc4" gives 1,004,001.8, so later
  // pre-releases move closer to the release.
  return *rank - 1.0 / (*pre_release + 1.0);
}

void order_versions(std::vector<RemoteVersion>& versions) {
  struct Keyed {
    std::optional<double> rank;
    std::string lower_name;
    RemoteVersion version;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(versions.size());
  for (RemoteVersion& version : versions) {
    // Braced initialisers run from left to right, so both keys are taken from the name before the
    // version is moved.
    keyed.push_back({version_rank(version.version_name), ascii_lower(version.version_name),
                     std::move(version)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank.has_value() != b.rank.has_value())
      return a.rank.has_value();
    if (a.rank)
      return *a.rank > *b.rank;
    return a.lower_name > b.lower_name;
  });
  versions.clear();
  for (Keyed& entry : keyed)
    versions.push_back(std::move(entry.version));
}

}  // namespace varnok
