// Times the write-and-verify engine on cards of a chosen speed: each card is a file in a memory
// file system behind a device that moves bytes no faster than a real card writes and reads. The
// flash time is set against the card's own time for the same bytes (S at the write speed plus S
// at the read speed), and four and eight cards at once against one card. Each flash runs in a fresh
// process, which reports its peak resident memory (the cards' bytes live in the file system, not
// in that process). A packed image's one-card flash is also set against the raw image's.
//
//   card_speed_bench [image MiB = 1024] [speeds = 25/90,90/180,300/600] [cards = 1,4,8]
//                    [formats = raw,gzip,xz,zstd (and xz1)] [folder for the images = /var/tmp]
//   card_speed_bench --one-run IMAGE BYTES WRITE_MBPS READ_MBPS CARDS   (used by the bench)
//
// With VARNOK_BENCH_CAPACITY_PROBE=1 each card's capacity is probed first, as the flash job does,
// and the probe's own time is printed on the standard error. With VARNOK_BENCH_CANCEL_AT=SECONDS
// the flash is canceled that long after it started, and the time from the request to the
// flash's return is printed on the standard error instead of the flash's figures:
//
//   VARNOK_BENCH_CANCEL_AT=3 card_speed_bench --one-run IMAGE BYTES 10 20 4
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_process.h"
#include "core/flashing/capacity_probe.h"
#include "core/flashing/write_and_verify.h"
#include "core/image/image_checksum.h"
#include "core/image/image_reader.h"

namespace {

using varnok::bench::peak_resident_mib;
using varnok::bench::write_compressible_image;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr double kMegabyte = 1e6;
const std::filesystem::path kCardFolder = "/dev/shm";

// A card: a file moved with pread and pwrite, each transfer taking at least as long as the card
// would need at its speed. Transfers overlap the card's time instead of adding to it, as a
// controller's do.
class ThrottledCard final : public varnok::BlockDevice {
 public:
  ThrottledCard(int fd, std::uint64_t length, double write_rate, double read_rate)
      : fd_(fd), length_(length), write_rate_(write_rate), read_rate_(read_rate) {}
  ~ThrottledCard() override { ::close(fd_); }

  varnok::IoResult<varnok::DeviceMeasurements> measure() override {
    return varnok::DeviceMeasurements{512, static_cast<std::int64_t>(length_), 4096, 4096};
  }
  varnok::IoResult<std::size_t> read_at(std::uint64_t offset,
                                        std::span<std::byte> buffer) override {
    const auto done = occupy(buffer.size(), read_rate_);
    const ssize_t count = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    wait_until(done);
    if (count < 0)
      return tl::unexpected(varnok::IoError::from_errno(errno));
    return static_cast<std::size_t>(count);
  }
  varnok::IoResult<std::size_t> write_at(std::uint64_t offset,
                                         std::span<const std::byte> bytes) override {
    const auto done = occupy(bytes.size(), write_rate_);
    const ssize_t count = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    wait_until(done);
    if (count < 0)
      return tl::unexpected(varnok::IoError::from_errno(errno));
    return static_cast<std::size_t>(count);
  }
  varnok::IoResult<void> flush() override { return {}; }

 private:
  // When the card is done with a transfer of `bytes` that starts now or after the previous one.
  Clock::time_point occupy(std::size_t bytes, double rate) {
    const auto start = std::max(Clock::now(), busy_until_);
    busy_until_ = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    return busy_until_;
  }

  // A card answers the moment its transfer is done. A sleep alone wakes a fifth of a
  // millisecond late or more, which over a few hundred transfers would be charged to the flash.
  static void wait_until(Clock::time_point done) {
    std::this_thread::sleep_until(done - std::chrono::microseconds(300));
    // Yielding here could hand the processor to a busy thread for a whole time slice.
    while (Clock::now() < done) {
    }
  }

  int fd_;
  std::uint64_t length_;
  double write_rate_;
  double read_rate_;
  Clock::time_point busy_until_{};
};

class CardOpener final : public varnok::DeviceOpener {
 public:
  CardOpener(std::uint64_t length, double write_rate, double read_rate)
      : length_(length), write_rate_(write_rate), read_rate_(read_rate) {}

  varnok::IoResult<std::unique_ptr<varnok::BlockDevice>> open(const std::filesystem::path& path,
                                                              varnok::DeviceAccess) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return tl::unexpected(varnok::IoError::from_errno(errno));
    return std::make_unique<ThrottledCard>(fd, length_, write_rate_, read_rate_);
  }

 private:
  std::uint64_t length_;
  double write_rate_;
  double read_rate_;
};

// A card's storage exists before it is written; a file in a memory file system gets its pages on
// first write instead, which would charge the flash for the bench's own memory.
void fill_card(const std::filesystem::path& path, std::uint64_t length) {
  std::vector<char> ones(kMiB, '\xff');
  FILE* file = std::fopen(path.c_str(), "wb");
  for (std::uint64_t done = 0; done < length; done += ones.size())
    std::fwrite(ones.data(), 1, std::min<std::uint64_t>(ones.size(), length - done), file);
  std::fclose(file);
}

struct NoEvents final : varnok::EventSink {
  void emit(std::string_view, std::string) noexcept override {}
};

// One flash of `cards` cards, timed from the opening of the first card to the last verified
// byte; one card goes through the one-card entry point the page's flash uses.
int one_run(const std::filesystem::path& image, std::uint64_t size, double write_rate,
            double read_rate, int card_count) {
  const auto source = varnok::inspect_image(image);
  if (!source) {
    std::cerr << source.error().message() << "\n";
    return 1;
  }
  // The checksum pass before the flash, not timed; it also leaves the file in memory, as a flash
  // finds it.
  NoEvents events;
  varnok::CancelFlag cancel;
  const auto hash = varnok::compute_image_hash(*source, events, cancel);
  if (!hash) {
    std::cerr << hash.error().message() << "\n";
    return 1;
  }
  const std::uint64_t card_length = size + 16 * kMiB;
  const auto shared_opener = std::make_shared<CardOpener>(card_length, write_rate, read_rate);
  CardOpener& opener = *shared_opener;
  std::vector<std::filesystem::path> paths;
  for (int card = 0; card < card_count; ++card) {
    paths.push_back(kCardFolder / ("varnok-speed-card-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(card)));
    fill_card(paths.back(), card_length);
  }
  const varnok::ImageReaderFactory open_image = [&] { return varnok::open_image_reader(*source); };
  std::vector<varnok::Status> results;
  const auto start = Clock::now();
  const char* cancel_at = std::getenv("VARNOK_BENCH_CANCEL_AT");
  std::optional<Clock::time_point> canceled_at;
  std::thread canceler;
  if (cancel_at != nullptr) {
    canceler = std::thread([&] {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::stod(cancel_at))));
      canceled_at = Clock::now();
      cancel.request();
    });
  }
  std::vector<std::optional<varnok::CapacityProbe>> probes(paths.size());
  if (std::getenv("VARNOK_BENCH_CAPACITY_PROBE") != nullptr) {
    for (std::size_t card = 0; card < paths.size(); ++card) {
      auto probe = varnok::CapacityProbe::run(
          {"bench", paths[card], size}, varnok::direct_probe_services(opener, events, cancel));
      if (!probe) {
        std::cerr << probe.error().message() << "\n";
        return 1;
      }
      probes[card].emplace(std::move(*probe));
    }
    std::cerr << "capacity probe: " << std::chrono::duration<double>(Clock::now() - start).count()
              << " s\n";
  }
  const auto gate = [&probes](std::size_t card) -> varnok::HeaderGate {
    if (!probes[card])
      return {};
    return [&probes, card](varnok::RawDisk& disk) { return probes[card]->recheck(disk); };
  };
  if (card_count == 1) {
    results.push_back(varnok::write_and_verify_image(open_image, size, hash->chunks, paths[0],
                                                     {shared_opener, events, cancel, {}, gate(0)}));
  } else {
    std::vector<varnok::CardTarget> cards;
    for (std::size_t card = 0; card < paths.size(); ++card)
      cards.push_back({paths[card], events, gate(card)});
    results = varnok::write_and_verify_images(open_image, size, hash->chunks, cards, shared_opener,
                                              cancel, {});
  }
  const auto returned = Clock::now();
  const double seconds = std::chrono::duration<double>(returned - start).count();
  for (const auto& path : paths)
    std::filesystem::remove(path);
  if (canceler.joinable()) {
    canceler.join();
    std::fprintf(stderr, "cancel to return: %.3f s\n",
                 std::chrono::duration<double>(returned - *canceled_at).count());
    for (const auto& result : results) {
      if (!result)
        std::fprintf(stderr, "  %s\n", result.error().message().c_str());
    }
    return 0;
  }
  for (const auto& result : results) {
    if (!result) {
      std::cerr << "flash failed: " << result.error().message() << "\n";
      return 1;
    }
  }
  std::printf("%.4f %.1f\n", seconds, peak_resident_mib());
  return 0;
}

struct RunResult {
  double seconds;
  double peak_mib;
};

RunResult in_fresh_process(const std::filesystem::path& image, std::uint64_t size,
                           double write_mbps, double read_mbps, int cards) {
  std::ostringstream command;
  command << "/proc/" << ::getpid() << "/exe --one-run '" << image.string() << "' " << size << " "
          << write_mbps << " " << read_mbps << " " << cards;
  FILE* pipe = ::popen(command.str().c_str(), "r");
  RunResult result{};
  if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &result.seconds, &result.peak_mib) != 2 ||
      ::pclose(pipe) != 0) {
    std::cerr << "the flash in the child process failed\n";
    std::exit(1);
  }
  return result;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--one-run") {
    return one_run(argv[2], std::stoull(argv[3]), std::stod(argv[4]) * kMegabyte,
                   std::stod(argv[5]) * kMegabyte, std::stoi(argv[6]));
  }
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) * kMiB;
  const auto speeds = split(argc > 2 ? argv[2] : "25/90,90/180,300/600", ',');
  std::vector<int> card_counts;
  for (const std::string& count : split(argc > 3 ? argv[3] : "1,4,8", ','))
    card_counts.push_back(std::stoi(count));
  const auto formats = split(argc > 4 ? argv[4] : "raw,gzip,xz,zstd", ',');
  const std::filesystem::path folder = argc > 5 ? argv[5] : "/var/tmp";

  const std::filesystem::path raw = folder / "varnok-speed-bench.img";
  write_compressible_image(raw, size);
  // Each packed form as its tool writes it, on every processor where it can use them; "xz1" is
  // plain `xz -T1`, one block that only one thread can decode.
  const std::map<std::string, std::pair<std::string, std::string>> packers = {
      {"gzip", {"gzip -6", "varnok-speed-bench.img.gz"}},
      {"xz", {"xz -T0 -6", "varnok-speed-bench.img.xz"}},
      {"xz1", {"xz -T1 -6", "varnok-speed-bench-one-block.img.xz"}},
      {"zstd", {"zstd -q -T0 -3", "varnok-speed-bench.img.zst"}}};
  std::map<std::string, std::filesystem::path> images = {{"raw", raw}};
  for (const std::string& format : formats) {
    const auto packer = packers.find(format);
    if (packer == packers.end())
      continue;
    const std::filesystem::path packed = folder / packer->second.second;
    std::system(
        (packer->second.first + " -c '" + raw.string() + "' > '" + packed.string() + "'").c_str());
    images[format] = packed;
  }
  std::printf("image %llu MiB, cards in %s\n", static_cast<unsigned long long>(size / kMiB),
              kCardFolder.c_str());
  std::map<std::string, double> raw_one_card;
  for (const std::string& format : formats) {
    const std::filesystem::path image = images.at(format);
    for (const std::string& speed : speeds) {
      const auto rates = split(speed, '/');
      const double write_mbps = std::stod(rates.at(0));
      const double read_mbps = std::stod(rates.at(1));
      const double own = static_cast<double>(size) / (write_mbps * kMegabyte) +
                         static_cast<double>(size) / (read_mbps * kMegabyte);
      std::map<int, RunResult> runs;
      for (const int cards : card_counts)
        runs[cards] = in_fresh_process(image, size, write_mbps, read_mbps, cards);
      std::printf("%-4s %s MB/s: card's own time %.2f s", format.c_str(), speed.c_str(), own);
      for (const auto& [cards, run] : runs) {
        std::printf(" | %d card%s %.2f s", cards, cards == 1 ? "" : "s", run.seconds);
        if (cards == 1) {
          std::printf(" (%.3fx own)", run.seconds / own);
          if (format == "raw")
            raw_one_card[speed] = run.seconds;
          else if (raw_one_card.count(speed) != 0)
            std::printf(" (%.3fx raw)", run.seconds / raw_one_card[speed]);
        } else if (runs.count(1) != 0) {
          std::printf(" (%.3fx one card)", run.seconds / runs[1].seconds);
        }
        std::printf(" peak %.0f MiB", run.peak_mib);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  for (const auto& [format, image] : images)
    std::filesystem::remove(image);
  return 0;
}
