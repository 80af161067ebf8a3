#include "core/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.h"
#include "support/test_http_server.h"

namespace varnok {
namespace {

using testing::TestHttpServer;

// Drops addresses and flags, so a test can compare just the names and their order.
std::vector<std::string> names_of(const std::vector<RemoteVersion>& versions) {
  std::vector<std::string> names;
  for (const RemoteVersion& version : versions)
    names.push_back(version.version_name);
  return names;
}

TEST(VersionsDocumentTest, ReadsBothEntryFormsAndKeepsUsableAddresses) {
  // An unquoted 1.10 must keep its text and not turn into the number 1.1. Addresses are trimmed
  // while names keep their spaces, as " padded " shows. Entries with another scheme, an empty
  // address or an upper-case HTTPS are left out without an error, and unknown keys are ignored.
  const auto versions = versions_from_document(R"(
other: ignored
varnok:
  1.10: "  https://h/download/a.img.gz  "
  "1.9.0": http://h/b.img
  1.2.0:
    url: https://h/c.img
    requiresAuth: true
    mirror: ignored
  0.9.0: {url: https://h/d.img}
  " padded ": https://h/e.img
  ftp: ftp://h/f.img
  file: file:///f.img
  empty: ""
  blank: "   "
  upper: HTTPS://h/g.img
  1.9.0: https://h/later.img
)");
  ASSERT_TRUE(versions) << versions.error().message();
  // Three-part versions come first, highest first; 1.10 has only two parts and so follows even
  // 0.9.0. The name 1.9.0 occurs twice, once quoted, and the later entry wins.
  const std::vector<RemoteVersion> expected = {
      {"1.9.0", "https://h/later.img", false}, {"1.2.0", "https://h/c.img", true},
      {"0.9.0", "https://h/d.img", false},     {"1.10", "https://h/download/a.img.gz", false},
      {" padded ", "https://h/e.img", false},
  };
  EXPECT_EQ(*versions, expected);
}

TEST(VersionsDocumentTest, RejectsDocumentsThatBreakTheStructure) {
  struct Case {
    const char* document;
    // Only the start is compared, since a position or the YAML library's own wording may follow.
    const char* message_start;
  };
  // One malformed entry fails the whole document, whereas an unusable address is merely skipped
  // and becomes an error only when no version is left. requiresAuth takes neither yes nor a quoted
  // "true". A url given twice within an entry is refused, unlike a version name given twice.
  const Case cases[] = {
      {"other: 1\n",
       "Could not parse system output: invalid versions.yaml: missing field `varnok`"},
      {"varnok: {a: https://h/a.img}\nvarnok: {b: https://h/b.img}\n",
       "Could not parse system output: invalid versions.yaml: duplicate field `varnok`"},
      {"varnok:\n  a: 5\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match any "
       "variant of untagged enum VersionEntry"},
      {"varnok:\n  a: {url: https://h/a.img, requiresAuth: yes}\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match"},
      {"varnok:\n  a: {url: https://h/a.img, requiresAuth: \"true\"}\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match"},
      {"varnok:\n  a: {url: https://h/a.img, url: https://h/b.img}\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match"},
      {"varnok:\n  a: {requiresAuth: false}\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match"},
      {"varnok:\n  a: [https://h/a.img]\n",
       "Could not parse system output: invalid versions.yaml: varnok.a: data did not match"},
      {"varnok: [a, b]\n", "Could not parse system output: invalid versions.yaml: varnok:"},
      {"varnok: {a: [\n", "Could not parse system output: invalid versions.yaml: yaml-cpp"},
      {"", "Could not parse system output: invalid versions.yaml: "},
      {"varnok: {a: ftp://h/a.img, b: '  '}\n",
       "Could not parse system output: versions.yaml does not contain valid varnok versions"},
      {"varnok: {}\n",
       "Could not parse system output: versions.yaml does not contain valid varnok versions"},
  };
  for (const Case& c : cases) {
    const auto versions = versions_from_document(c.document);
    ASSERT_FALSE(versions) << c.document;
    EXPECT_EQ(versions.error().kind(), ErrorKind::OutputParse);
    // The document is printed on failure because the loop does not otherwise say which case it was
    // in.
    EXPECT_TRUE(versions.error().message().starts_with(c.message_start))
        << c.document << " gave " << versions.error().message();
  }
}

TEST(VersionsDocumentTest, ClassifiesAVeryLongScalarWithoutRunningOutOfStack) {
  // Two million digits: a number, not an address; telling so once crashed the program.
  const std::string document = "varnok:\n  a: " + std::string(2'000'000, '7') + "\n";
  const auto versions = versions_from_document(document);
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().message(),
            "Could not parse system output: invalid versions.yaml: varnok.a: data did not match "
            "any variant of untagged enum VersionEntry at line 2 column 6");
}

class FetchVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_scratch_folder();
    std::filesystem::create_directories(dir_ / "target" / "debug");
    std::filesystem::create_directories(dir_ / "release");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fallback whose working folder, executable and source tree all lie in the test's folder.
  DevCatalogueFallback fallback(const std::string& executable_folder) const {
    // The folder passed in decides how the build is seen: target/debug allows the local document,
    // release does not. No executable is ever created there; only its path is supplied. The
    // lambdas hold copies of their paths and do not refer back to the fixture.
    DevCatalogueFallback result;
    result.executable_path = [path = dir_ / executable_folder / "varnok-flasher"] {
      return std::optional(path);
    };
    // This folder does not exist until a test writes into it.
    result.working_dir = [path = dir_ / "cwd"] { return std::optional(path); };
    result.source_dir = dir_ / "source";
    return result;
  }

  // The parent folder is created first because a stream would not create it. The stream is a
  // temporary, closed at the end of its statement, so the text is in the file before the next
  // fetch.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(FetchVersionsTest, FetchesTheDocumentOverHttpsFromTheBase) {
  if (!TestHttpServer::kHttpsAvailable)
    GTEST_SKIP() << TestHttpServer::kNoHttpsReason;
  TestHttpServer server(TestHttpServer::Scheme::Https);
  server.on_get("/download/versions.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("varnok:\n  1.2.0: https://h/a.img\n  1.10.0: https://h/b.img\n", "text/yaml");
  });
  // The server's own certificate file is passed along; without it the same address is refused
  // below.
  const CatalogueServer catalogue{server.base_url(), std::chrono::seconds(5), server.ca_file()};
  const auto versions = fetch_versions(catalogue, fallback("release"));
  ASSERT_TRUE(versions) << versions.error().message();
  // The document lists 1.2.0 first, and comparing as text would keep it there; 1.10.0 leads
  // because 10 is greater than 2 as a number.
  EXPECT_EQ(names_of(*versions), (std::vector<std::string>{"1.10.0", "1.2.0"}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The list of versions is requested without credentials.
  EXPECT_FALSE(server.requests()[0].authorization);

  // Without the test's certificate the server is not trusted.
  const auto untrusted =
      fetch_versions({server.base_url(), std::chrono::seconds(5), {}}, fallback("release"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Network);
}

TEST_F(FetchVersionsTest, FollowsRedirectsAndReportsFailingStatuses) {
  TestHttpServer server;
  // The redirect gives only a path, which has to be resolved against the same server.
  server.on_get("/download/versions.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved.yaml");
  });
  server.on_get("/moved.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("varnok:\n  a: https://h/a.img\n", "text/yaml");
  });
  const auto versions =
      fetch_versions({server.base_url(), std::chrono::seconds(5), {}}, fallback("release"));
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(names_of(*versions), std::vector<std::string>{"a"});

  // A redirect without an address is not followed: its own status is the answer.
  TestHttpServer nowhere;
  // The body is a valid document, so this fails only because the status is judged before the body.
  nowhere.on_get("/download/versions.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "");
    res.set_content("varnok:\n  a: https://h/a.img\n", "text/yaml");
  });
  const auto unfollowed =
      fetch_versions({nowhere.base_url(), std::chrono::seconds(5), {}}, fallback("release"));
  ASSERT_FALSE(unfollowed);
  EXPECT_EQ(unfollowed.error().message(),
            "Network error: failed to fetch versions: HTTP 301 Moved Permanently");

  // 599 has no standard reason phrase, so the message shows a placeholder instead of a blank.
  for (const auto& [status, text] :
       {std::pair{503, "503 Service Unavailable"}, std::pair{404, "404 Not Found"},
        std::pair{599, "599 <unknown status code>"}}) {
    TestHttpServer failing;
    // The status is copied into the handler by name, because a structured binding could not be
    // captured directly before C++20.
    failing.on_get("/download/versions.yaml",
                   [status = status](const httplib::Request&, httplib::Response& res) {
                     res.status = status;
                     res.set_content("varnok:\n  a: https://h/a.img\n", "text/yaml");
                   });
    const auto failed =
        fetch_versions({failing.base_url(), std::chrono::seconds(5), {}}, fallback("release"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              std::string("Network error: failed to fetch versions: HTTP ") + text);
  }
}

TEST_F(FetchVersionsTest, BodyFailuresAreParseErrors) {
  TestHttpServer server;
  server.on_get("/download/versions.yaml", [](const httplib::Request&, httplib::Response& res) {
    testing::serve_cut_off(res, "varnok:\n  a: https://h/a.img\n", 4096);
  });
  // The executable lies under target/debug, yet no fallback is tried: with no local document
  // written, that would have reported a missing file. A body that breaks off counts as an
  // unreadable document, not as a network error.
  const auto versions =
      fetch_versions({server.base_url(), std::chrono::seconds(5), {}}, fallback("target/debug"));
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().message(),
            "Could not parse system output: invalid versions.yaml: request or response body error");
}

TEST_F(FetchVersionsTest, DevelopmentBuildFallsBackToALocalDocument) {
  // Nothing listens on this port once the server is gone.
  std::string unreachable;
  {
    TestHttpServer server;
    unreachable = server.base_url();
  }
  const CatalogueServer catalogue{unreachable, std::chrono::seconds(5), {}};

  // A release build hands back the network error itself.
  const auto release = fetch_versions(catalogue, fallback("release"));
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().kind(), ErrorKind::Network);

  // No local document has been written yet, so the error now names the missing file and replaces
  // the network error.
  const auto missing = fetch_versions(catalogue, fallback("target/debug"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Could not parse system output: missing dev fallback file: versions.yaml");

  // The first candidate that exists wins, even when a later one would parse.
  write("source/versions.yaml", "varnok:\n  source: https://h/s.img\n");
  // The candidates are added from last to first: the source tree, then the executable's folder,
  // then the working folder. Each new one must take over from those before it.
  EXPECT_EQ(names_of(*fetch_versions(catalogue, fallback("target/debug"))),
            std::vector<std::string>{"source"});
  // The good document in the source tree is still there, but the broken one beside the executable
  // comes first and its error is final.
  write("target/debug/versions.yaml", "varnok: [broken\n");
  const auto broken = fetch_versions(catalogue, fallback("target/debug"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "Could not parse system output: invalid versions.yaml: "));
  write("cwd/versions.yaml", "varnok:\n  cwd: https://h/c.img\n");
  EXPECT_EQ(names_of(*fetch_versions(catalogue, fallback("target/debug"))),
            std::vector<std::string>{"cwd"});
}

TEST_F(FetchVersionsTest, ParseErrorsFromTheServerNeverFallBack) {
  TestHttpServer server;
  server.on_get("/download/versions.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("varnok: {a: ftp://h/a.img}\n", "text/yaml");
  });
  // This document is valid, so a wrong fallback would show up as a success with the name "cwd".
  write("cwd/versions.yaml", "varnok:\n  cwd: https://h/c.img\n");
  const auto versions =
      fetch_versions({server.base_url(), std::chrono::seconds(5), {}}, fallback("target/debug"));
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().message(),
            "Could not parse system output: versions.yaml does not contain valid varnok versions");
}

}  // namespace
}  // namespace varnok
