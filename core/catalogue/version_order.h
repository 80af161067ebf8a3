#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/app/records.h"

namespace varnok {

// The ordering key of a version name such as "1.4.2" or "v1.4.2-rc3": major, minor and patch
// weighted by powers of 1000, a pre-release just below its release. Names that do not read as
// a version have no rank.
std::optional<double> version_rank(std::string_view name);

// Newest first: ranked versions by falling rank, then the unranked ones by falling lower-cased
// name. The sort is stable, so equal keys keep their incoming order.
void order_versions(std::vector<RemoteVersion>& versions);

}  // namespace varnok
