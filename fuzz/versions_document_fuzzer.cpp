/*
 * Parses arbitrary bytes as the versions document and checks either the error text or the accepted
 * list, which must be non-empty, sorted and made of web addresses.
 */
#include "core/catalogue/catalogue.h"
#include "core/catalogue/version_order.h"
#include "fuzz_support.h"

// versions.yaml as the catalogue server (or anyone between it and us) sends it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  const varnok::Result<std::vector<varnok::RemoteVersion>> versions =
      varnok::versions_from_document(varnok::fuzz::as_text(data, size));
  if (!versions) {
    require(versions.error().message().find("versions.yaml") != std::string::npos,
            "a rejected document is named in the message");
    return 0;
  }
  require(!versions->empty(), "an accepted document lists a version");
  std::vector<varnok::RemoteVersion> ordered = *versions;
  varnok::order_versions(ordered);
  // Sorting a copy must change nothing, which shows that the parser already returned the list in
  // the order of `order_versions`.
  require(ordered == *versions, "the list comes newest first");
  for (const varnok::RemoteVersion& version : *versions)
    require(version.url.starts_with("http://") || version.url.starts_with("https://"),
            "every listed version has a web address");
  return 0;
}
