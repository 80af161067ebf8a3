/*
 * Pins down three decisions about addresses: whether a URI belongs to the page's origin, which
 * path it names there, and whether a link may be opened. Each test walks a table of addresses with
 * expected answers, and a failure prints the address concerned.
 */
#include <gtest/gtest.h>

#include "host/common/page_address.h"

namespace varnok::host {
namespace {

constexpr PageOrigin kPage{"varnok://app", "varnok://app/index.html"};

TEST(PageAddress, OnlyThePagesOwnOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"varnok://app/index.html", true},
      {"varnok://app/", true},
      {"varnok://app", true},
      {"varnok://app.other/index.html", false},
      {"varnok://app:8080/index.html", false},
      {"varnok://application/", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases)
    EXPECT_EQ(kPage.contains(uri), expected) << uri;
}

TEST(PageAddress, PathsComeWithoutQueryOrFragment) {
  const PageOrigin windows{"https://varnok.invalid", "https://varnok.invalid/index.html"};
  // An empty path means the address lies outside the origin; the bare origin, with or without a
  // query, gives "/" instead.
  const std::pair<const char*, const char*> cases[] = {
      {"https://varnok.invalid/assets/index.js?v=2", "/assets/index.js"},
      {"https://varnok.invalid/index.html#top", "/index.html"},
      {"https://varnok.invalid", "/"},
      {"https://varnok.invalid?x", "/"},
      {"https://varnok.invalid.example/index.html", ""},
      {"http://varnok.invalid/index.html", ""},
  };
  for (const auto& [uri, path] : cases)
    EXPECT_EQ(windows.path_of(uri), path) << uri;
}

TEST(PageAddress, LinksOpenOnlyForWebMailAndPhoneSchemesAndTheLocationSettings) {
  // Schemes match in either letter case, but `https:` with nothing after it is refused. The
  // settings address must match whole: one extra letter fails.
  const std::pair<const char*, bool> cases[] = {
      {"https://varnok.io/help", true},
      {"HTTP://varnok.io", true},
      {"mailto:help@varnok.io", true},
      {"tel:+441234", true},
      {"https:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"varnok://app/index.html", false},
      {"ftp://host/file", false},
      {"ms-settings:privacy-location", true},
      {"ms-settings:privacy-locationx", false},
      {"ms-settings:windowsupdate", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases)
    EXPECT_EQ(is_openable_link(uri), expected) << uri;
}

}  // namespace
}  // namespace varnok::host
