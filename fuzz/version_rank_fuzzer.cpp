#include <cmath>

#include "core/catalogue/version_order.h"
#include "fuzz_support.h"

// Version names from the catalogue: their rank, and the order of a list of them. Names are
// separated by newlines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const std::string_view text = varnok::fuzz::as_text(data, size);

  std::vector<varnok::RemoteVersion> versions;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (const std::optional<double> rank = varnok::version_rank(name))
      // A pre-release of 0.0.0 ranks below zero; no name ranks at infinity or NaN.
      require(std::isfinite(*rank), "a rank is a finite number");
    versions.push_back({std::string(name), "u" + std::to_string(versions.size()), false});
    start = end + 1;
  }

  std::vector<varnok::RemoteVersion> ordered = versions;
  varnok::order_versions(ordered);
  require(ordered.size() == versions.size(), "ordering keeps every version");
  std::vector<varnok::RemoteVersion> twice = ordered;
  varnok::order_versions(twice);
  require(twice == ordered, "ordering an ordered list changes nothing");
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    const std::optional<double> before = varnok::version_rank(ordered[i - 1].version_name);
    const std::optional<double> after = varnok::version_rank(ordered[i].version_name);
    require(before || !after, "ranked versions come before unranked ones");
    require(!before || !after || *before >= *after, "ranked versions fall in rank");
  }
  return 0;
}
