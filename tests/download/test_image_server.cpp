// A loopback catalogue server for the kill-and-resume test: serves versions.yaml with one
// version and that version's image, honouring "bytes=N-" ranges the way common servers do
// (206, or 416 with "bytes */length" past the end). Delivery can be slowed, and the end of each
// image response held back after its last byte, so that the downloading program can be killed
// while every byte is in its partial file but the download has not finished.
//
// Usage: varnok_test_image_server IMAGE_FILE VERSION
// Prints "port N" once it listens. GET /control?rate=BYTES_PER_SECOND&hold_end_ms=MS changes
// the delivery; GET /stats answers "range_refusals N".

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kPiece = 64 * 1024;

struct Delivery {
  std::atomic<std::uint64_t> bytes_per_second{0};  // 0: as fast as the connection goes
  std::atomic<std::uint64_t> hold_end_ms{0};
  std::atomic<std::uint64_t> range_refusals{0};
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The start of a "bytes=N-" range; nothing for no or another kind of range.
std::optional<std::uint64_t> range_start(const httplib::Request& request) {
  const std::string range = request.get_header_value("Range");
  if (range.rfind("bytes=", 0) != 0 || range.size() < 8 || range.back() != '-')
    return std::nullopt;
  return std::stoull(range.substr(6, range.size() - 7));
}

// Sends image[start, end) in pieces at the configured rate; with a hold, the response ends
// only that long after its last byte (chunked, so the client cannot know the body is complete).
void send_slice(httplib::Response& response, const std::shared_ptr<const std::string>& image,
                std::uint64_t start, const Delivery& delivery) {
  const std::uint64_t hold = delivery.hold_end_ms.load();
  const std::uint64_t rate = delivery.bytes_per_second.load();
  auto pace = [rate](std::size_t bytes) {
    if (rate > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(bytes * 1000000 / rate));
  };
  if (hold == 0) {
    response.set_content_provider(
        image->size() - start, "application/octet-stream",
        [image, start, pace](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          const std::size_t n = std::min(kPiece, image->size() - start - offset);
          pace(n);
          return sink.write(image->data() + start + offset, n);
        });
    return;
  }
  response.set_chunked_content_provider(
      "application/octet-stream", [image, start, pace, hold, sent = std::size_t{0}](
                                      std::size_t, httplib::DataSink& sink) mutable {
        if (start + sent >= image->size()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(hold));
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(kPiece, image->size() - start - sent);
        pace(n);
        const bool written = sink.write(image->data() + start + sent, n);
        sent += n;
        return written;
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: varnok_test_image_server IMAGE_FILE VERSION\n";
    return 2;
  }
  const std::filesystem::path image_path = argv[1];
  const std::string version = argv[2];
  const auto image = std::make_shared<const std::string>(read_whole(image_path));
  const std::string file_name = image_path.filename().string();
  Delivery delivery;

  httplib::Server server;
  // httplib would cut ranges out of the handler's answer on its own; the handler does it here.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot bind a loopback port\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  server.Get("/download/versions.yaml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("varnok:\n  \"" + version + "\": " + base + "/img/" + file_name + "\n",
                    "text/yaml");
  });
  server.Get("/img/" + file_name, [&](const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::uint64_t> start = range_start(req);
    if (!start) {
      send_slice(res, image, 0, delivery);
      return;
    }
    if (*start >= image->size()) {
      delivery.range_refusals.fetch_add(1);
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(image->size()));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                        std::to_string(image->size() - 1) + "/" +
                                        std::to_string(image->size()));
    send_slice(res, image, *start, delivery);
  });
  server.Get("/control", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("rate"))
      delivery.bytes_per_second = std::stoull(req.get_param_value("rate"));
    if (req.has_param("hold_end_ms"))
      delivery.hold_end_ms = std::stoull(req.get_param_value("hold_end_ms"));
    res.set_content("ok\n", "text/plain");
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("range_refusals " + std::to_string(delivery.range_refusals.load()) + "\n",
                    "text/plain");
  });

  std::cout << "port " << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
