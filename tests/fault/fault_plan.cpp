/*
 * Turns the command line into a FaultPlan and a mount point, or into the text of the first error
 * met. parse_command_line walks the arguments as option and value pairs; apply_option picks the
 * plan's field by name and parses the value as a byte count, a range or a fill byte. Checks that
 * compare fields wait until the pairs are read, so options may come in any order. A repeated
 * option overwrites its earlier value.
 */
#include "tests/fault/fault_plan.h"

#include <charconv>
#include <limits>

namespace varnok::fault {

const char* const kUsage =
    "usage: varnok_fault_fs --size BYTES [--real-capacity BYTES] [--fill BYTE]\n"
    "                       [--fail-writes START:END] [--fail-reads START:END]\n"
    "                       [--drop-writes START:END] [--write-cache BYTES]\n"
    "                       [--vanish-after BYTES] [--hold-flush-after-write START:END]\n"
    "                       MOUNT_POINT\n"
    "Serves /card (with the faults, direct I/O) and /stored (what the card really holds),\n"
    "and prints \"mounted\" on its standard output once they can be opened.\n"
    "--hold-flush-after-write: once a write fell wholly within START:END, the next flush\n"
    "waits; the card prints \"held\" on its standard output and lets the flush go on at the\n"
    "next line on its standard input, or when that input ends. Other transfers go on.\n"
    "BYTES takes the suffixes K and M (binary).\n";

namespace {

using Failure = tl::unexpected<std::string>;

// Decimal digits with an optional K or M: "64M" gives 64 * 1048576 = 67108864. std::from_chars
// takes no sign or leading space for an unsigned value, so "-1" is refused.
tl::expected<std::uint64_t, std::string> parse_bytes(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'K' ? 1024 : 1024 * 1024;
    text.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Dividing the maximum by the unit catches an overflow before the product is made: with M,
  // 17592186044415 is the largest count accepted. Comparing `end` refuses leftovers such as "12x",
  // where from_chars merely stops.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      value > std::numeric_limits<std::uint64_t>::max() / unit) {
    return Failure("not a byte count: " + std::string(text));
  }
  return value * unit;
}

// "40M:41M" becomes [41943040, 42991616). The first colon splits, so a second one, as in "1:2:3",
// lands in the end's text and parse_bytes refuses it.
tl::expected<ByteRange, std::string> parse_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return Failure("a range is START:END, not " + std::string(text));
  const auto begin = parse_bytes(text.substr(0, colon));
  const auto end = parse_bytes(text.substr(colon + 1));
  if (!begin)
    return Failure(begin.error());
  if (!end)
    return Failure(end.error());
  if (*begin >= *end)
    return Failure("empty range " + std::string(text));
  return ByteRange{*begin, *end};
}

tl::expected<std::byte, std::string> parse_fill(std::string_view text) {
  const auto value = parse_bytes(text);
  if (!value || *value > 255)
    return Failure("--fill takes one byte value, not " + std::string(text));
  return static_cast<std::byte>(*value);
}

// Applies one "--option value" pair to the plan.
tl::expected<void, std::string> apply_option(FaultPlan& plan, std::string_view name,
                                             std::string_view value) {
  // Serves plain and optional fields alike: assigning to an optional also marks that fault as
  // present. A value that failed to parse leaves the field alone.
  auto store = [](auto& target, auto parsed) -> tl::expected<void, std::string> {
    if (!parsed)
      return Failure(parsed.error());
    target = *parsed;
    return {};
  };
  if (name == "--size")
    return store(plan.reported_size, parse_bytes(value));
  if (name == "--real-capacity")
    return store(plan.real_capacity, parse_bytes(value));
  if (name == "--fill")
    return store(plan.fill, parse_fill(value));
  if (name == "--fail-writes")
    return store(plan.failing_writes, parse_range(value));
  if (name == "--fail-reads")
    return store(plan.failing_reads, parse_range(value));
  if (name == "--drop-writes")
    return store(plan.dropped_writes, parse_range(value));
  if (name == "--write-cache")
    return store(plan.write_cache, parse_bytes(value));
  if (name == "--vanish-after")
    return store(plan.vanish_after, parse_bytes(value));
  if (name == "--hold-flush-after-write")
    return store(plan.hold_flush_after_write, parse_range(value));
  return Failure("unknown option " + std::string(name));
}

}  // namespace

tl::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string_view> arguments) {
  ParsedCommandLine parsed;
  std::size_t index = 0;
  // Pairs need two arguments, so an odd count leaves `index` on the mount point; an even count,
  // zero included, leaves nothing there and is refused below.
  for (; index + 1 < arguments.size(); index += 2) {
    if (auto applied = apply_option(parsed.plan, arguments[index], arguments[index + 1]); !applied)
      return Failure(applied.error());
  }
  if (index + 1 != arguments.size())
    return Failure("the mount point comes last");
  parsed.mount_point = std::string(arguments[index]);
  FaultPlan& plan = parsed.plan;
  if (plan.reported_size == 0)
    return Failure("--size is required");
  // Zero means the option was absent or given as 0: the card then keeps all it reports.
  if (plan.real_capacity == 0)
    plan.real_capacity = plan.reported_size;
  if (plan.real_capacity > plan.reported_size)
    return Failure("--real-capacity cannot exceed --size");
  return parsed;
}

}  // namespace varnok::fault
