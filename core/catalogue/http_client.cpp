#include "core/catalogue/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "core/app/utf8.h"

namespace varnok {
namespace {

CURL* curl(void* handle) {
  return static_cast<CURL*>(handle);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

long redirects_followed(CURL* handle) {
  long count = 0;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &count);
  return count;
}

// What one call of `get` learns while curl runs it. curl passes the headers of every response
// on the way (interim ones and followed redirects too); only the final head goes to the handler.
//
// Whether curl follows a 3xx is its own decision (it ignores an empty Location, for one), and
// it tells nothing at the end of that head. So a 3xx head with a Location waits: a new status
// line means curl followed it; body data, or the end of the transfer without a redirect counted,
// means it did not, and the head is the final one after all.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* handle = nullptr;
  ResponseHandler* handler = nullptr;
  const std::function<bool()>* should_abort = nullptr;
  Clock::duration stall_limit{};
  // Since the final head, when the body last delivered anything.
  Clock::time_point last_body_progress;
  bool head_received = false;
  bool stopped_by_handler = false;
  bool stalled = false;
  bool saw_location = false;
  bool chunked = false;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;
  std::optional<ResponseHead> possible_redirect;
  long redirects_before_possible_redirect = 0;

  void start_new_response() {
    saw_location = false;
    chunked = false;
    content_range.reset();
    content_length.reset();
  }

  void take_header_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      possible_redirect.reset();
      start_new_response();
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_whitespace(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "Location")) {
      saw_location = true;
    } else if (equals_ignoring_ascii_case(name, "Content-Range") && !content_range) {
      content_range = std::string(value);
    } else if (equals_ignoring_ascii_case(name, "Content-Length") && !content_length) {
      content_length = std::string(value);
    } else if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
      chunked = true;
    }
  }

  // A transfer coding overrides Content-Length, which then says nothing about the body.
  std::optional<std::uint64_t> declared_length() const {
    if (chunked || !content_length)
      return std::nullopt;
    std::uint64_t length = 0;
    const std::string& text = *content_length;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return std::nullopt;
    return length;
  }

  // Called at the blank line that ends a head. Returns false to stop the transfer.
  bool finish_head() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const ResponseHead head{status, declared_length(), content_range};
    const bool interim = status >= 100 && status < 200;
    const bool redirect = status >= 300 && status < 400 && saw_location;
    start_new_response();
    if (interim)
      return true;
    if (redirect) {
      possible_redirect = head;
      redirects_before_possible_redirect = redirects_followed(handle);
      return true;
    }
    return deliver(head);
  }

  // Body data: curl skips the body of a response it follows, so a waiting head was final.
  bool take_body(std::span<const std::byte> data) {
    if (!deliver_unfollowed_redirect())
      return false;
    if (!handler->on_body(data)) {
      stopped_by_handler = true;
      return false;
    }
    // After the handler: a slow write of ours is no wait for the server.
    last_body_progress = Clock::now();
    return true;
  }

  // curl's own low-speed check averages over its last seconds, so the bytes before a stall keep
  // the transfer alive seconds past the limit; the time since the last byte does not.
  bool body_stalled() {
    if (head_received && Clock::now() - last_body_progress >= stall_limit)
      stalled = true;
    return stalled;
  }

  // After the transfer: a waiting head that curl did not follow was the final response.
  bool finish_transfer(CURLcode code) {
    if (!possible_redirect)
      return true;
    const bool followed = code == CURLE_TOO_MANY_REDIRECTS ||
                          redirects_followed(handle) > redirects_before_possible_redirect;
    if (followed) {
      possible_redirect.reset();
      return true;
    }
    return deliver_unfollowed_redirect();
  }

 private:
  bool deliver_unfollowed_redirect() {
    if (!possible_redirect)
      return true;
    const ResponseHead head = *possible_redirect;
    possible_redirect.reset();
    return deliver(head);
  }

  bool deliver(const ResponseHead& head) {
    head_received = true;
    if (!handler->on_head(head)) {
      stopped_by_handler = true;
      return false;
    }
    last_body_progress = Clock::now();
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (!line.empty()) {
    transfer.take_header_line(line);
    return length;
  }
  return transfer.finish_head() ? length : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return transfer.take_body(std::as_bytes(std::span(data, length))) ? length : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const bool abort = transfer.should_abort && *transfer.should_abort && (*transfer.should_abort)();
  return abort || transfer.body_stalled() ? 1 : 0;
}

// Our own categories and texts for libcurl's codes: callers branch on the category, and the
// texts reach the user, so neither may depend on the wording of a library version.
HttpFailure classify(CURLcode code, const Transfer& transfer) {
  using Kind = HttpFailureKind;
  if (transfer.stalled && code == CURLE_ABORTED_BY_CALLBACK)
    return {Kind::BodyStalled, "error decoding response body"};
  if (transfer.stopped_by_handler || code == CURLE_ABORTED_BY_CALLBACK)
    return {Kind::Aborted, "transfer stopped"};
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return {Kind::Build, "invalid request address"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {transfer.head_received ? Kind::Redirect : Kind::Build, "unsupported address scheme"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Kind::Redirect, "too many redirects"};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::Connect, "could not resolve the server's host name"};
    case CURLE_COULDNT_CONNECT:
      return {Kind::Connect, "could not connect to the server (connection refused or unreachable)"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {Kind::Connect, "the server's TLS certificate could not be verified"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return {Kind::Connect, "TLS handshake with the server failed"};
    case CURLE_OPERATION_TIMEDOUT:
      if (transfer.head_received)
        return {Kind::BodyStalled, "error decoding response body"};
      return {Kind::Timeout, "timed out waiting for the server's response"};
    case CURLE_OUT_OF_MEMORY:
      return {Kind::Other, "out of memory"};
    default:
      break;
  }
  if (transfer.head_received)
    return {Kind::Body, "request or response body error"};
  switch (code) {
    case CURLE_SEND_ERROR:
      return {Kind::Request, "error sending request: connection reset or aborted"};
    case CURLE_GOT_NOTHING:
      return {Kind::Request, "connection closed before the server sent a response"};
    case CURLE_WEIRD_SERVER_REPLY:
      return {Kind::Request, "the server's response is not valid HTTP"};
    default:
      return {Kind::Request, "error receiving the response: connection reset or aborted"};
  }
}

}  // namespace

void HttpSession::CurlDeleter::operator()(void* handle) const noexcept {
  curl_easy_cleanup(curl(handle));
}

Result<HttpSession> HttpSession::create(const HttpOptions& options) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK)
    return fail(AppError::network("HTTP client could not be initialised"));
  std::unique_ptr<void, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return fail(AppError::network("HTTP client could not be initialised"));
  CURL* h = curl(handle.get());
  const long timeout = static_cast<long>(options.timeout.count());
  bool ok = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK &&
            // A response that delivers no byte for the whole time-out ends the transfer.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (ok && options.trusted_ca_file) {
    const std::string ca_file = options.trusted_ca_file->string();
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
  }
  if (!ok)
    return fail(AppError::network("HTTP client could not be configured"));
  return HttpSession(std::move(handle), options.timeout);
}

tl::expected<void, HttpFailure> HttpSession::get(const HttpRequest& request,
                                                 ResponseHandler& handler,
                                                 const std::function<bool()>& should_abort) {
  CURL* h = curl(handle_.get());
  Transfer transfer;
  transfer.handle = h;
  transfer.handler = &handler;
  transfer.should_abort = &should_abort;
  transfer.stall_limit = stall_limit_;

  // curl adds "Accept: */*" on its own; the request carries only what is asked for.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept:");
  if (request.range_start > 0) {
    const std::string range = "Range: bytes=" + std::to_string(request.range_start) + "-";
    raw_headers = curl_slist_append(raw_headers, range.c_str());
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                            curl_slist_free_all);
  if (!headers)
    return tl::unexpected(HttpFailure{HttpFailureKind::Other, "out of memory"});

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (request.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.auth->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.auth->password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  }

  const CURLcode code = curl_easy_perform(h);
  const bool handler_took_end = transfer.finish_transfer(code);

  // Neither the credentials nor our header list may outlive this call inside the handle.
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (code == CURLE_OK && handler_took_end)
    return {};
  return tl::unexpected(classify(code, transfer));
}

bool has_http_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace varnok
