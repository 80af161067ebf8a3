/*
 * Runs nmcli and sorts the Wi-Fi networks it prints into one list per adapter. A machine without
 * nmcli, without a running NetworkManager or without a matching device gives an empty scan, while
 * other failures become errors. Parsing is all or nothing: one malformed line fails the whole
 * output.
 */
#include "platform/linux/nmcli_wifi_source.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "core/app/utf8.h"
#include "platform/linux/nmcli_terse.h"

namespace varnok {
namespace {

constexpr std::string_view kProgram = "nmcli";
// nmcli's exit codes for "NetworkManager is not running" and "no such device".
constexpr std::uint32_t kExitNotRunning = 8;
constexpr std::uint32_t kExitNoSuchDevice = 10;
// nmcli prints "--" in place of a value it does not have.
constexpr std::string_view kNoValue = "--";

// Two digits make one byte, so "4361" gives "Ca". The result is raw bytes that need not be valid
// UTF-8; empty input gives an empty string.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const char* first = hex.data() + i;
    const auto [end, error] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops quietly at the first character that is not a hex digit: "4G" would yield 4,
    // so the end position has to be checked too.
    if (error != std::errc() || end != first + 2)
      return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// Accepts plain decimal digits only, so "-5" and "70%" are refused; the value is not checked
// against an upper limit.
std::optional<std::uint32_t> parse_signal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

AppError unexpected_line(std::string_view line) {
  return AppError::output_parse("unexpected nmcli output line: " + to_valid_utf8(line));
}

// Both streams, as the other system programs' failures are reported: error text first.
std::string failure_detail(const CommandOutput& output) {
  const std::string error = std::string(trim_whitespace(to_valid_utf8(output.standard_error)));
  const std::string out = std::string(trim_whitespace(to_valid_utf8(output.standard_output)));
  if (!error.empty() && !out.empty())
    return error + "; " + out;
  // At most one of the two has text here, so joining them gives just that one.
  if (!error.empty() || !out.empty())
    return error + out;
  return "command failed without details";
}

}  // namespace

// parse_nmcli_wifi_list reads the fields by position, so their number and order here must change
// together with it.
CommandSpec nmcli_wifi_list_command() {
  // The SSID in hex keeps its exact bytes; the text form is re-encoded by nmcli and can hold line
  // breaks. "--rescan no" lists what NetworkManager already knows instead of scanning anew.
  return {std::string(kProgram),
          {"--terse", "--escape", "yes", "--fields", "SSID-HEX,SIGNAL,DEVICE", "device", "wifi",
           "list", "--rescan", "no"},
          std::nullopt};
}

// The line "4361:70:wlan0" adds the network "Ca" with signal 70 to the list of wlan0. Empty output
// gives no adapters and is not an error.
Result<std::vector<AdapterNetworks>> parse_nmcli_wifi_list(std::string_view output) {
  std::vector<AdapterNetworks> adapters;
  std::vector<std::string> devices;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a newline is taken whole, and clearing the rest then ends the loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      continue;

    const std::vector<std::string> fields = split_nmcli_terse_line(line);
    if (fields.size() != 3)
      return fail(unexpected_line(line));
    const std::string& hex = fields[0];
    // A network without a name is kept with an empty SSID; nullopt is left to mean hex that cannot
    // be decoded.
    std::optional<std::string> ssid =
        hex == kNoValue ? std::optional<std::string>(std::string()) : decode_hex(hex);
    const std::optional<std::uint32_t> signal = parse_signal(fields[1]);
    if (!ssid || !signal)
      return fail(unexpected_line(line));

    const std::string& device = fields[2];
    // devices and adapters grow together, so one index serves both. Lines for wlan0, wlan1, wlan0
    // give two lists, in order of first appearance.
    std::size_t adapter = 0;
    while (adapter < devices.size() && devices[adapter] != device)
      ++adapter;
    if (adapter == devices.size()) {
      devices.push_back(device);
      adapters.emplace_back();
    }
    adapters[adapter].push_back({std::move(*ssid), *signal});
  }
  return adapters;
}

Result<AdapterScan> NmcliWifiSource::read_adapter_networks() {
  Result<CommandOutput> output = runner_.run(nmcli_wifi_list_command());
  if (!output) {
    const IoError* io = output.error().io_error();
    // ENOENT means the program could not be found to start, which is told apart from nmcli running
    // and failing.
    if (io && io->os_code() == ENOENT)
      return AdapterScan{};  // no NetworkManager tools on this machine
    return fail(std::move(output.error()));
  }
  // Has to come before the general test for a nonzero exit code, which would report these two
  // cases as errors.
  if (output->exit_code == kExitNotRunning || output->exit_code == kExitNoSuchDevice)
    return AdapterScan{};
  if (output->exit_code != 0)
    return fail(AppError::command_failed(std::string(kProgram), failure_detail(*output)));
  return parse_nmcli_wifi_list(output->standard_output).map([](auto adapters) {
    return AdapterScan{std::move(adapters), std::nullopt};
  });
}

}  // namespace varnok
