/*
 * Reads the Content-Range header of an image response and checks it against what the download
 * asked for. parse_content_range hands the text to read, which yields nothing on the first broken
 * rule, and turns that into one network error. unsatisfied_range_length reads the other form,
 * which carries only a length.
 */
#include "core/catalogue/content_range.h"

#include <charconv>
#include <limits>

namespace varnok {
namespace {

// The digit check refuses signs, spaces and empty text; from_chars then reports a number too large
// for 64 bits, which also gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<ContentRange> read(std::string_view header, std::uint64_t resume_offset,
                                 std::optional<std::uint64_t> content_length) {
  constexpr std::string_view kUnit = "bytes ";
  if (!header.starts_with(kUnit))
    return std::nullopt;
  header.remove_prefix(kUnit.size());
  const std::size_t slash = header.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const std::string_view range = header.substr(0, slash);
  const std::string_view total_text = header.substr(slash + 1);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const std::optional<std::uint64_t> start = parse_decimal(range.substr(0, dash));
  const std::optional<std::uint64_t> last = parse_decimal(range.substr(dash + 1));
  // The largest 64-bit value is refused because adding 1 to it would wrap the exclusive end to 0.
  if (!start || !last || *last == std::numeric_limits<std::uint64_t>::max())
    return std::nullopt;
  const std::uint64_t end = *last + 1;
  if (*start != resume_offset || *last < *start)
    return std::nullopt;
  // The checks above make end greater than resume_offset, so the subtraction cannot wrap. For
  // "bytes 500-999/2000" resumed at 500, end is 1000 and a declared Content-Length must be 500.
  if (content_length && *content_length != end - resume_offset)
    return std::nullopt;
  if (total_text == "*")
    return ContentRange{end, 0};
  const std::optional<std::uint64_t> total = parse_decimal(total_text);
  // As end is at least 1, a written total of 0 fails here, which leaves 0 free to mean "*".
  if (!total || *total < end)
    return std::nullopt;
  return ContentRange{end, *total};
}

}  // namespace

std::optional<std::uint64_t> unsatisfied_range_length(std::string_view header) {
  constexpr std::string_view kPrefix = "bytes */";
  if (!header.starts_with(kPrefix))
    return std::nullopt;
  return parse_decimal(header.substr(kPrefix.size()));
}

Result<ContentRange> parse_content_range(std::string_view header, std::uint64_t resume_offset,
                                         std::optional<std::uint64_t> content_length) {
  if (std::optional<ContentRange> range = read(header, resume_offset, content_length))
    return *range;
  return fail(AppError::network(
      "server returned an invalid or unexpected Content-Range for the image download"));
}

}  // namespace varnok
