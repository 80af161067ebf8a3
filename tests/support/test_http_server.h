#pragma once

#include <httplib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnok::testing {

// What the server saw of one request.
struct SeenRequest {
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> authorization;
  std::vector<std::string> header_names;
};

// An HTTP or HTTPS server on a loopback port, running in the test's process. HTTPS uses a
// self-signed certificate made at start; clients trust it through `ca_file()`.
class TestHttpServer {
 public:
  enum class Scheme { Http, Https };
  // HTTPS needs OpenSSL for the server's side; builds without it (Windows, whose libcurl speaks
  // TLS through Schannel) skip the HTTPS cases with this reason.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  static constexpr bool kHttpsAvailable = true;
#else
  static constexpr bool kHttpsAvailable = false;
#endif
  static constexpr const char* kNoHttpsReason =
      "HTTPS case skipped: the test server needs OpenSSL, which this build does not have";
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestHttpServer(Scheme scheme = Scheme::Http);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void on_get(const std::string& path, Handler handler);

  std::string base_url() const;
  std::string url(const std::string& path) const {
    return base_url() + path;
  }
  // The certificate to trust for HTTPS; empty for HTTP.
  const std::filesystem::path& ca_file() const {
    return ca_file_;
  }

  std::vector<SeenRequest> requests() const;
  // Blocks the calling handler until the server begins to stop, so a response can be held at a
  // known point for as long as the test runs, and the server still stops at once.
  void wait_until_stopping() const;

 private:
  Scheme scheme_;
  std::filesystem::path certificate_dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex stop_mutex_;
  mutable std::condition_variable stop_signal_;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// Building blocks for handlers.

// Serves `image` the way a well-behaved server does: 206 with Content-Range for a request with a
// satisfiable "bytes=N-" Range, 416 for one beyond the end, else 200 with the whole image.
void serve_with_ranges(const httplib::Request& request, httplib::Response& response,
                       const std::string& image);

// Sends the head with `declared_length` as Content-Length, then only `body`, then closes the
// connection: a transfer broken off by the server.
void serve_cut_off(httplib::Response& response, std::string body, std::size_t declared_length);

// Sends `body`, then delivers nothing more until the server stops, then breaks the connection:
// a stall that lasts until the client gives up and the test ends.
void serve_stalled(const TestHttpServer& server, httplib::Response& response, std::string body,
                   std::size_t declared_length);

// Bytes that differ at every position of a small period, so an off-by-N shows.
std::string patterned_bytes(std::size_t size, unsigned seed = 0);

// ---- implementation ----

namespace detail {

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
struct PemFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

inline void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file)
    throw std::runtime_error("cannot create " + path.string());
  const int ok = write(file);
  std::fclose(file);
  if (ok != 1)
    throw std::runtime_error("cannot write " + path.string());
}

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
inline PemFiles make_certificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate)
    throw std::runtime_error("cannot make a test certificate");
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert, key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign the test certificate");
  PemFiles files{dir / "server.crt", dir / "server.key"};
  write_pem(files.certificate, [&](FILE* f) { return PEM_write_X509(f, cert); });
  write_pem(files.key, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

#endif

inline std::optional<std::string> header(const httplib::Request& request, const char* name) {
  if (!request.has_header(name))
    return std::nullopt;
  return request.get_header_value(name);
}

}  // namespace detail

inline TestHttpServer::TestHttpServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    certificate_dir_ = std::filesystem::temp_directory_path() /
                       ("varnok-test-cert-" + std::to_string(std::random_device{}()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(certificate_dir_);
    const detail::PemFiles files = detail::make_certificate(certificate_dir_);
    ca_file_ = files.certificate;
    server_ = std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str());
#else
    throw std::logic_error(kNoHttpsReason);
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid())
    throw std::runtime_error("test server cannot start");
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    SeenRequest seen{request.path,
                     detail::header(request, "Range"),
                     detail::header(request, "Authorization"),
                     {}};
    for (const auto& [name, value] : request.headers)
      seen.header_names.push_back(name);
    // httplib would answer Range requests itself, re-slicing whatever the handler sends; the
    // handlers decide alone how Range is honoured or ignored.
    const_cast<httplib::Request&>(request).ranges.clear();
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  server_->stop();
  thread_.join();
  if (!certificate_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(certificate_dir_, ignored);
  }
}

inline void TestHttpServer::on_get(const std::string& path, Handler handler) {
  server_->Get(path, std::move(handler));
}

inline std::string TestHttpServer::base_url() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

inline std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

inline void TestHttpServer::wait_until_stopping() const {
  std::unique_lock lock(stop_mutex_);
  stop_signal_.wait(lock, [this] { return stopping_; });
}

inline void serve_with_ranges(const httplib::Request& request, httplib::Response& response,
                              const std::string& image) {
  const std::string range = request.get_header_value("Range");
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-') {
    response.set_content(image, "application/octet-stream");
    return;
  }
  const std::size_t start = std::stoull(range.substr(6, range.size() - 7));
  if (start >= image.size()) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(image.size()));
    return;
  }
  response.status = 206;
  response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                           std::to_string(image.size() - 1) + "/" +
                                           std::to_string(image.size()));
  response.set_content(image.substr(start), "application/octet-stream");
}

inline void serve_cut_off(httplib::Response& response, std::string body,
                          std::size_t declared_length) {
  response.set_content_provider(
      declared_length, "application/octet-stream",
      [body = std::move(body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= body.size())
          return false;  // httplib closes the connection mid-body
        return sink.write(body.data() + offset, body.size() - offset);
      });
}

inline void serve_stalled(const TestHttpServer& server, httplib::Response& response,
                          std::string body, std::size_t declared_length) {
  response.set_content_provider(
      declared_length, "application/octet-stream",
      [&server, body = std::move(body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < body.size())
          return sink.write(body.data() + offset, body.size() - offset);
        server.wait_until_stopping();
        return false;
      });
}

inline std::string patterned_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
  return bytes;
}

}  // namespace varnok::testing
