/*
 * Splits the input as one terse line, then parses it again as a whole network list. The list
 * parser may reject the text.
 */
#include "fuzz_support.h"
#include "platform/linux/nmcli_terse.h"
#include "platform/linux/nmcli_wifi_source.h"

// The terse output of `nmcli device wifi list`, whatever NetworkManager printed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const std::string_view text = varnok::fuzz::as_text(data, size);

  const std::vector<std::string> fields = varnok::split_nmcli_terse_line(text);
  // Holds for empty input too, which must still give one field.
  require(!fields.empty(), "a line has at least one field");

  const auto adapters = varnok::parse_nmcli_wifi_list(text);
  if (!adapters)
    return 0;
  for (const varnok::AdapterNetworks& adapter : *adapters)
    require(!adapter.empty(), "an adapter is listed only with a network");
  return 0;
}
