// Downloads a 1 GiB image from a loopback server with download_image and with `curl -o`, in
// alternating rounds, and prints both throughputs and their ratio (ours / curl's median).
//
// usage: download_throughput_bench [folder for the files, default the temp folder] [rounds]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/download.h"
#include "platform/file_sync.h"

namespace {

// Starts an in-process HTTP server that hands out a synthetic image built from one repeated block,
// then fetches it over loopback in each round, first with download_image and then with curl in a
// shell. Both sides write into the same folder, which is emptied before each transfer, outside the
// timed span. The download's services are partly replaced: inspection is a stub, and the sync is
// wrapped so its time can be subtracted later. Throughputs gather in three parallel lists, whose
// medians are printed once the server has stopped.
constexpr std::size_t kImageSize = std::size_t{1} << 30;
constexpr std::size_t kPatternSize = std::size_t{1} << 20;

class NullSink final : public varnok::EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

double median(std::vector<double> values) {
  // The vector is taken by value, so sorting leaves the caller's round order alone. With an even
  // count this picks the upper middle value: of 1, 2, 3, 4 it returns 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder =
      (argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path()) /
      "varnok-download-bench";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  std::string pattern(kPatternSize, '\0');
  // The i / 4099 term keeps the bytes from repeating every 256: byte 1 is 131, byte 2 is 262 &
  // 0xFF = 6, and byte 4099 is 138 rather than 137.
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);

  httplib::Server server;
  server.Get("/img/(.*)", [&pattern](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        kImageSize, "application/octet-stream",
        [&pattern](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // One call never runs past the block's end; the server asks again from the new offset.
          // At offset 1.5 MiB, start is 512 KiB and at most 512 KiB is sent.
          const std::size_t start = offset % kPatternSize;
          return sink.write(pattern.data() + start, std::min(length, kPatternSize - start));
        });
  });
  // Binding comes before the thread starts because the URL needs the port the system picked.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/img/varnok-bench-0123456789abcdef.img";

  varnok::DownloadServices services;
  services.cache.downloads_folder = [&folder] { return std::optional(folder); };
  services.inspect_image =
      [](const std::filesystem::path& path) -> varnok::Result<varnok::ImageSource> {
    // Reports a raw image of the file's size without reading its content, so inspection adds
    // almost nothing to the timed download.
    return varnok::ImageSource{path, varnok::RawFormat{}, std::filesystem::file_size(path)};
  };
  // The download flushes the finished file to the device, which `curl -o` does not; the time it
  // takes is shown apart.
  double sync_seconds = 0;
  services.sync_file = [&sync_seconds](const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    varnok::Status synced = varnok::sync_file_to_storage(path);
    // Overwritten by each sync, not summed, so it holds the latest round's figure when that round
    // is recorded.
    sync_seconds = seconds_since(start);
    return synced;
  };
  NullSink events;
  varnok::CancelFlag cancel;
  const double gib = static_cast<double>(kImageSize) / (1 << 30);

  std::vector<double> ours, ours_without_sync, curls;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto start = std::chrono::steady_clock::now();
    const auto result =
        varnok::download_image({"bench", url, std::nullopt}, events, cancel, services);
    const double our_seconds = seconds_since(start);
    // Checked after the clock is read; a truncated file would otherwise count as a fast download.
    if (!result || std::filesystem::file_size(result->image_path) != kImageSize) {
      std::fprintf(stderr, "download_image failed: %s\n",
                   result ? "wrong size" : result.error().message().c_str());
      return 1;
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string command = "curl -s -o '" + (folder / "curl.img").string() + "' '" + url + "'";
    start = std::chrono::steady_clock::now();
    // The timed span includes starting the shell and curl, while download_image runs inside this
    // process.
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double curl_seconds = seconds_since(start);
    ours.push_back(gib / our_seconds);
    // If a download takes 2.0 s with 0.5 s of sync, this records 1 / 1.5 = 0.67 GiB/s against 0.50
    // in ours.
    ours_without_sync.push_back(gib / (our_seconds - sync_seconds));
    curls.push_back(gib / curl_seconds);
    std::printf("round %d: download_image %.2f GiB/s, curl -o %.2f GiB/s\n", round + 1, ours.back(),
                curls.back());
  }
  std::filesystem::remove_all(folder);
  // Stopping makes listen_after_bind return; joining first would wait forever.
  server.stop();
  serving.join();
  // A ratio of two medians, which may come from different rounds, not the median of per-round
  // ratios.
  const double ratio = median(ours) / median(curls);
  std::printf("median: download_image %.2f GiB/s, curl -o %.2f GiB/s, ratio %.2f (goal >= 0.90)\n",
              median(ours), median(curls), ratio);
  std::printf("without the final sync to storage: %.2f GiB/s, ratio %.2f\n",
              median(ours_without_sync), median(ours_without_sync) / median(curls));
  return 0;
}
