#include "host/common/page_address.h"

#include <array>
#include <string>

#include "core/app/ascii_text.h"

namespace varnok::host {

bool PageOrigin::contains(std::string_view uri) const {
  if (!uri.starts_with(origin))
    return false;
  // A matching prefix is not enough; the next character must end the host.
  const std::string_view rest = uri.substr(origin.size());
  // "varnok://app.evil/" or "varnok://app:80/" name another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view PageOrigin::path_of(std::string_view uri) const {
  if (!contains(uri))
    return {};
  std::string_view path = uri.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

bool is_openable_link(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {
      "http:", "https:", "mailto:", "tel:"};
  // The one system settings page a Wi-Fi scan may point to, by its whole address: the scheme
  // reaches every settings page, some of which change far more than this program needs.
  if (uri == kLocationPrivacySettings)
    return true;
  const std::string lowered = ascii_lower(uri);
  for (std::string_view scheme : kSchemes) {
    if (lowered.starts_with(scheme) && lowered.size() > scheme.size())
      return true;
  }
  return false;
}

}  // namespace varnok::host
