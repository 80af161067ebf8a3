/*
 * Checks the files built into the GTK host: which paths find one, what type it is served as and
 * that the bridge script is present. Lookups need the files registered first, which the fixture
 * does; the content type test works on names alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "host/common/page_paths.h"
#include "host/gtk/page_files.h"

namespace varnok::host {
namespace {

// The size is passed on because GBytes data need not end in a null byte.
std::string text_of(const PageFile& file) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(file.bytes.get(), &size));
  return std::string(data, size);
}

class PageFiles : public ::testing::Test {
 protected:
  // Runs before each fixture test, so registering again in the same process must succeed too; a
  // failed ASSERT here skips the test body.
  void SetUp() override { ASSERT_TRUE(register_page_files()); }
};

TEST_F(PageFiles, TheRootAndIndexServeTheBootPageAsHtml) {
  for (const char* path : {"/", "", "/index.html"}) {
    const std::optional<PageFile> file = find_page_file(path);
    ASSERT_TRUE(file.has_value()) << path;
    EXPECT_EQ(file->content_type, "text/html");
    // "<!doctype html>" is 15 characters long and HTML ignores its letter case, hence the lowering
    // before the comparison.
    std::string head = text_of(*file).substr(0, 15);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(head, "<!doctype html>");
    EXPECT_NE(text_of(*file).find("boot-splash"), std::string::npos);
  }
  ASSERT_TRUE(find_page_file("/flasher.svg").has_value());
  EXPECT_EQ(find_page_file("/flasher.svg")->content_type, "image/svg+xml");
}

// Paths are refused, not normalised: "/assets/../index.html" would lead back to a real file and
// still finds none. Escaped dots, an escaped null byte and broken escapes fail as well.
TEST_F(PageFiles, PathsOutsideThePageNameNoFile) {
  for (const char* path : {"/missing.js", "/../host/bridge.js", "/assets/../index.html",
                           "/%2e%2e/host/bridge.js", "//index.html", "/./index.html", "index.html",
                           "/index.html%00.js", "/%zz", "/%2", "/assets\\..\\index.html"}) {
    EXPECT_FALSE(find_page_file(path).has_value()) << path;
  }
}

TEST_F(PageFiles, TheHostScriptDefinesTheBridge) {
  const std::string script = host_script();
  EXPECT_NE(script.find("window.__varnokHost ="), std::string::npos);
  EXPECT_NE(script.find("__varnokHostReceive"), std::string::npos);
}

TEST(PageContentTypes, FollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-3f2a.js", "text/javascript"},
      {"/assets/index-3f2a.css", "text/css"},
      {"/flasher.svg", "image/svg+xml"},
      {"/ShareTechMono-Regular.ttf", "font/ttf"},
      {"/ShareTechMono-OFL.txt", "text/plain"},
      {"/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace varnok::host
