/*
 * Gets the list of downloadable versions from the server's YAML document, or from a local copy
 * when a development build cannot get it over the network. fetch_versions downloads the text and
 * hands it to versions_from_document, which filters and orders the entries; the local copy takes
 * the same path. The kind of error decides what follows: only a network error opens the way to the
 * local copy, so a document that arrives but cannot be used is reported as it is.
 */
#include "core/catalogue/catalogue.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/app/utf8.h"
#include "core/catalogue/http_client.h"
#include "core/catalogue/http_status.h"
#include "core/catalogue/version_order.h"
#include "core/catalogue/versions_document.h"

namespace varnok {
namespace {

constexpr std::string_view kDocumentPath = "/download/versions.yaml";
constexpr std::string_view kDocumentName = "versions.yaml";

// Keeps the whole body of a successful response; a failing status stops before the body.
class DocumentCollector final : public ResponseHandler {
 public:
  // Returning false ends the transfer, so the error is kept here for download_document to pick up.
  bool on_head(const ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      status_error_ =
          AppError::network("failed to fetch versions: HTTP " + status_text(head.status));
      return false;
    }
    return true;
  }
  bool on_body(std::span<const std::byte> data) override {
    // The body may come in several pieces, so each is appended and the text is complete only once
    // the request has ended.
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }

  const std::optional<AppError>& status_error() const { return status_error_; }
  const std::string& body() const { return body_; }

 private:
  std::optional<AppError> status_error_;
  std::string body_;
};

Result<std::string> download_document(const CatalogueServer& server) {
  Result<HttpSession> session = HttpSession::create({server.timeout, server.trusted_ca_file});
  if (!session)
    return fail(session.error());
  DocumentCollector collector;
  const HttpRequest request{server.base_url + std::string(kDocumentPath)};
  const auto sent = session->get(request, collector);
  // Looked at before `sent`, so that a refused status is reported with its HTTP code and not as a
  // transfer that was cut short.
  if (collector.status_error())
    return fail(*collector.status_error());
  if (!sent) {
    const HttpFailure& failure = sent.error();
    // A body that breaks off counts as a bad document, not a network error, which also keeps
    // fetch_versions from turning to the local copy.
    const bool body_failed =
        failure.kind == HttpFailureKind::Body || failure.kind == HttpFailureKind::BodyStalled;
    if (body_failed)
      return fail(AppError::output_parse("invalid versions.yaml: " + failure.text));
    return fail(AppError::network(failure.text));
  }
  return collector.body();
}

bool is_development_build(const DevCatalogueFallback& fallback) {
  const std::optional<std::filesystem::path> executable =
      fallback.executable_path ? fallback.executable_path() : std::nullopt;
  if (!executable)
    return false;
  const std::filesystem::path folder = executable->parent_path();
  // Compares whole folder names: a marker of "out" matches /src/out/bin/app but not
  // /src/output/app. The executable's own name is left out.
  for (const std::filesystem::path& part : folder) {
    if (part == fallback.build_folder_marker)
      return true;
  }
  return false;
}

// The order is the order of preference: working folder, executable's folder, source folder. A
// location that is unset or unknown is passed over.
std::vector<std::filesystem::path> fallback_candidates(const DevCatalogueFallback& fallback) {
  std::vector<std::filesystem::path> candidates;
  if (fallback.working_dir) {
    if (std::optional<std::filesystem::path> dir = fallback.working_dir())
      candidates.push_back(*dir / kDocumentName);
  }
  if (fallback.executable_path) {
    if (std::optional<std::filesystem::path> executable = fallback.executable_path())
      candidates.push_back(executable->parent_path() / kDocumentName);
  }
  if (fallback.source_dir)
    candidates.push_back(*fallback.source_dir / kDocumentName);
  return candidates;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(AppError::io(IoError::from_errno(errno != 0 ? errno : EIO)));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    return fail(AppError::io(IoError::from_errno(errno != 0 ? errno : EIO)));
  return text.str();
}

}  // namespace

Result<std::vector<RemoteVersion>> versions_from_document(std::string_view text) {
  Result<VersionEntries> entries = parse_versions_document(text);
  if (!entries)
    return fail(entries.error());
  std::vector<RemoteVersion> versions;
  for (const auto& [name, entry] : *entries) {
    // The view points into `entries`, so the address is copied into a string when the version is
    // stored. Entries without an HTTP scheme are dropped, and an error follows only if none
    // remain.
    const std::string_view url = trim_whitespace(entry.url);
    if (has_http_scheme(url))
      versions.push_back({name, std::string(url), entry.requires_auth});
  }
  if (versions.empty())
    return fail(AppError::output_parse("versions.yaml does not contain valid varnok versions"));
  order_versions(versions);
  return versions;
}

Result<std::vector<RemoteVersion>> read_dev_fallback_catalogue(
    const DevCatalogueFallback& fallback) {
  for (const std::filesystem::path& candidate : fallback_candidates(fallback)) {
    std::error_code error;
    // Only a missing file leads on to the next candidate; the first one found decides the result,
    // even if reading or parsing it fails.
    if (!std::filesystem::is_regular_file(candidate, error))
      continue;
    Result<std::string> text = read_whole_file(candidate);
    if (!text)
      return fail(text.error());
    return versions_from_document(*text);
  }
  return fail(AppError::output_parse("missing dev fallback file: " + std::string(kDocumentName)));
}

Result<std::vector<RemoteVersion>> fetch_versions(const CatalogueServer& server,
                                                  const DevCatalogueFallback& fallback) {
  Result<std::vector<RemoteVersion>> versions =
      download_document(server).and_then(versions_from_document);
  // The build check comes last, so the executable's path is looked up only after a network error.
  // A failing HTTP status such as 404 counts as one too.
  if (versions || versions.error().kind() != ErrorKind::Network || !is_development_build(fallback))
    return versions;
  return read_dev_fallback_catalogue(fallback);
}

}  // namespace varnok
