#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// One value of the `varnok` mapping, in either of its two forms.
struct VersionEntry {
  std::string url;
  bool requires_auth = false;

  bool operator==(const VersionEntry&) const = default;
};

// The `varnok` mapping of versions.yaml, ordered by version name in byte order; a name given
// twice keeps its later entry.
using VersionEntries = std::map<std::string, VersionEntry>;

// Reads versions.yaml. Errors are OutputParse "invalid versions.yaml: " + what is wrong.
Result<VersionEntries> parse_versions_document(std::string_view text);

}  // namespace varnok
