#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/app/app_error.h"
#include "core/app/records.h"

namespace varnok {

// Whether an address is one this client fetches: plain or TLS HTTP, nothing else.
bool has_http_scheme(std::string_view url);

// Why a request produced no complete response. The download retries some of these and not
// others, so the category matters more than the text.
enum class HttpFailureKind {
  Build,        // the request could not be made from the address
  Redirect,     // a redirect could not be followed
  Connect,      // name lookup, connection or TLS handshake
  Timeout,      // no response head within the time-out
  Request,      // sending the request or reading the response head failed
  Body,         // the body broke off after the head arrived
  BodyStalled,  // the body delivered nothing for longer than the time-out
  Aborted,      // the handler or the abort check stopped the transfer
  Other,
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  std::string text;
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
};

// Receives one response as it arrives. Returning false stops the transfer at once.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_body(std::span<const std::byte> data) = 0;
};

struct HttpOptions {
  // Bounds the wait for the response head and every later wait for body data. The clock is read
  // about once a second, so a wait ends within a second after its time-out.
  std::chrono::seconds timeout{90};
  // Certificates to trust instead of the system's, for servers with a private authority.
  std::optional<std::filesystem::path> trusted_ca_file;
};

struct HttpRequest {
  std::string url;
  const BasicAuthConfig* auth = nullptr;
  // Asks for the bytes from this offset on; 0 asks for the whole resource.
  std::uint64_t range_start = 0;
};

// One HTTP(S) client: connections are kept between requests of the same session. Redirects are
// followed within http and https; credentials never follow a redirect to another host.
class HttpSession {
 public:
  static Result<HttpSession> create(const HttpOptions& options);

  // Sends GET and streams the final response into the handler. `should_abort` is polled while
  // the transfer waits, so a cancel does not have to wait for data.
  tl::expected<void, HttpFailure> get(const HttpRequest& request, ResponseHandler& handler,
                                      const std::function<bool()>& should_abort = {});

  // Up to this many bytes reach the handler in one call.
  static constexpr std::size_t kBufferSize = 524288;

 private:
  struct CurlDeleter {
    void operator()(void* handle) const noexcept;
  };
  HttpSession(std::unique_ptr<void, CurlDeleter> handle, std::chrono::seconds stall_limit)
      : handle_(std::move(handle)), stall_limit_(stall_limit) {}

  std::unique_ptr<void, CurlDeleter> handle_;
  std::chrono::seconds stall_limit_;
};

}  // namespace varnok
