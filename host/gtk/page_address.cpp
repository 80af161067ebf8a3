/*
 * Decides by its text alone whether an address belongs to the page or may go to the system's
 * handler; nothing is parsed or unescaped.
 */
#include "host/gtk/page_address.h"

#include <array>
#include <cctype>
#include <string>

namespace varnok::host {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

bool is_page_address(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin))
    return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  // "varnok://app.evil/" or "varnok://app:80/" name another origin.
  return rest.empty() || rest.front() == '/';
}

bool is_openable_link(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {
      "http:", "https:", "mailto:", "tel:"};
  const std::string lowered = ascii_lower(uri);
  for (std::string_view scheme : kSchemes) {
    if (lowered.starts_with(scheme) && lowered.size() > scheme.size())
      return true;
  }
  return false;
}

}  // namespace varnok::host
