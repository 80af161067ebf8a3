// Times the write-and-verify engine on a loop device over a file against the reference tools
// doing the same work: dd with O_DIRECT|O_DSYNC writes, then dd with O_DIRECT reads piped into
// cmp. Both sides alternate for several rounds in one run; the ratios are printed with the peak
// resident memory of the engine's process. Needs root (losetup).
//
//   engine_bench [image MiB = 512] [rounds = 3] [scratch folder = /var/tmp] [all|raw|gzip]
//                [both|page-cache|direct-io]
//   engine_bench --one-flash IMAGE DEVICE BYTES   (used by the bench itself)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_process.h"
#include "core/flashing/write_and_verify.h"
#include "core/image/image_checksum.h"
#include "core/image/image_reader.h"

namespace {

using varnok::bench::peak_resident_mib;
using varnok::bench::write_compressible_image;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Notes when the verify phase begins, to split the engine's time like the reference's.
struct PhaseClock final : varnok::EventSink {
  void emit(std::string_view, std::string payload) noexcept override {
    if (!verify_started && payload.find("\"phase\":\"verify\"") != std::string::npos)
      verify_started = Clock::now();
  }
  std::optional<Clock::time_point> verify_started;
};

struct Timing {
  double write;
  double verify;
  double total() const { return write + verify; }
};

// A raw image read straight from its file, as the image module's raw reader does.
class FileImageReader final : public varnok::ImageReader {
 public:
  FileImageReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileImageReader() override { ::close(fd_); }
  varnok::Result<std::size_t> read(std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
      if (count >= 0) {
        position_ += static_cast<std::uint64_t>(count);
        return static_cast<std::size_t>(count);
      }
      if (errno != EINTR)
        return varnok::fail(varnok::AppError::io(varnok::IoError::from_errno(errno)));
    }
  }
  std::uint64_t progress_total() const override { return size_; }
  std::uint64_t compressed_position() const override { return position_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

std::string run_captured(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  if (::pclose(pipe) != 0)
    output.clear();
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output;
}

void write_image(const std::filesystem::path& path, std::uint64_t size) {
  std::vector<char> block(1 * kMiB);
  std::uint32_t state = 12345;
  FILE* file = std::fopen(path.c_str(), "wb");
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (char& c : block) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), size - done), file);
  }
  std::fclose(file);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Timing time_reference(const std::string& image, const std::string& device, std::uint64_t size) {
  const std::string chunks = std::to_string(size / (16 * kMiB));
  const std::string write =
      "dd if=" + image + " of=" + device + " bs=16M oflag=direct,dsync status=none";
  const std::string verify = "dd if=" + device + " bs=16M iflag=direct count=" + chunks +
                             " status=none | cmp -n " + std::to_string(size) + " - " + image;
  const auto start = Clock::now();
  const bool written = std::system(write.c_str()) == 0;
  const double write_seconds = seconds_since(start);
  const auto verify_start = Clock::now();
  if (!written || std::system(verify.c_str()) != 0) {
    std::cerr << "reference tools failed\n";
    std::exit(1);
  }
  return {write_seconds, seconds_since(verify_start)};
}

// The digests the checksum pass takes before a flash, which the engine holds the image and the
// card to; the pass itself is not timed.
std::shared_ptr<const varnok::ChunkDigests> chunk_digests(const std::filesystem::path& image) {
  struct NoEvents final : varnok::EventSink {
    void emit(std::string_view, std::string) noexcept override {}
  } events;
  varnok::CancelFlag cancel;
  const auto source = varnok::inspect_image(image);
  auto hash = source ? varnok::compute_image_hash(*source, events, cancel)
                     : varnok::Result<varnok::ImageHash>(varnok::fail(source.error()));
  if (!hash) {
    std::cerr << "hashing the image failed: " << hash.error().message() << "\n";
    std::exit(1);
  }
  return hash->chunks;
}

// Runs the engine once and splits its time where the verify phase begins.
Timing time_flash(const varnok::ImageReaderFactory& open_image,
                  const std::shared_ptr<const varnok::ChunkDigests>& digests,
                  const std::filesystem::path& device, std::uint64_t size) {
  const std::shared_ptr<varnok::DeviceOpener> devices = varnok::make_system_device_opener();
  PhaseClock events;
  varnok::CancelFlag cancel;
  const varnok::EngineServices services{devices, events, cancel, {}};
  const auto start = Clock::now();
  const varnok::Status status =
      varnok::write_and_verify_image(open_image, size, digests, device, services);
  const double elapsed = seconds_since(start);
  if (!status || !events.verify_started) {
    std::cerr << "engine failed: " << (status ? "no verify phase" : status.error().message())
              << "\n";
    std::exit(1);
  }
  const double write_seconds =
      std::chrono::duration<double>(*events.verify_started - start).count();
  return {write_seconds, elapsed - write_seconds};
}

// The engine reading the raw image straight from its file, as dd does.
Timing time_engine(const std::filesystem::path& image, const std::filesystem::path& device,
                   std::uint64_t size) {
  return time_flash(
      [&]() -> varnok::Result<std::unique_ptr<varnok::ImageReader>> {
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          return varnok::fail(varnok::AppError::io(varnok::IoError::from_errno(errno)));
        return std::make_unique<FileImageReader>(fd, size);
      },
      chunk_digests(image), device, size);
}

// The whole engine as the flash job runs it: the image read through the real image readers.
Timing time_engine_through_readers(const std::filesystem::path& image,
                                   const std::filesystem::path& device, std::uint64_t size) {
  const auto source = varnok::inspect_image(image);
  if (!source) {
    std::cerr << "inspect failed: " << source.error().message() << "\n";
    std::exit(1);
  }
  return time_flash([&] { return varnok::open_image_reader(*source); }, chunk_digests(image),
                    device, size);
}

// Runs one flash in a fresh process (this program again, with --one-flash), so that its peak
// resident memory is that flash's alone. The child reports its own VmHWM: the rusage of a forked
// child keeps the parent's high-water mark across the exec.
struct ChildFlash {
  Timing time;
  double peak_mib;
};
ChildFlash in_fresh_process(const std::filesystem::path& image, const std::string& device,
                            std::uint64_t size) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const std::string size_text = std::to_string(size);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::execl("/proc/self/exe", "engine_bench", "--one-flash", image.c_str(), device.c_str(),
            size_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  char text[128] = {};
  const ssize_t count = ::read(pipe_ends[0], text, sizeof text - 1);
  ::close(pipe_ends[0]);
  int status = 0;
  ChildFlash flash{};
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || count <= 0 ||
      std::sscanf(text, "%lf %lf %lf", &flash.time.write, &flash.time.verify, &flash.peak_mib) !=
          3) {
    std::cerr << "the flash in the child process failed\n";
    std::exit(1);
  }
  return flash;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A loop device over a fresh card file in `folder`, detached and removed when done. In direct
// I/O mode the loop device moves data between the card file's disk and the caller's buffers
// without copying it through the page cache, as a real card's controller does; otherwise every
// transfer is a memory copy on the same CPUs that decompress.
class LoopCard {
 public:
  LoopCard(const std::filesystem::path& folder, std::uint64_t size, bool direct_io)
      : backing_(folder / "varnok-bench-card") {
    std::fclose(std::fopen(backing_.c_str(), "wb"));
    std::filesystem::resize_file(backing_, size + 64 * kMiB);
    device_ = run_captured(std::string("losetup --find --show ") +
                           (direct_io ? "--direct-io=on " : "") + backing_.string());
  }
  ~LoopCard() {
    if (!device_.empty())
      std::system(("losetup --detach " + device_).c_str());
    std::filesystem::remove(backing_);
  }
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::filesystem::path backing_;
  std::string device_;
};

void compare_raw_with_tools(const std::filesystem::path& folder, const std::string& device,
                            std::uint64_t size, int rounds) {
  const std::filesystem::path image = folder / "varnok-bench.img";
  write_image(image, size);
  // The first write to a fresh card file allocates its blocks; do it once, untimed, so neither
  // side pays for it.
  time_reference(image.string(), device, size);
  std::vector<double> reference, engine;
  for (int round = 0; round < rounds; ++round) {
    const Timing tools = time_reference(image.string(), device, size);
    const Timing ours = time_engine(image, device, size);
    reference.push_back(tools.total());
    engine.push_back(ours.total());
    std::printf(
        "round %d: dd+cmp %.2f s (write %.2f, verify %.2f), engine %.2f s (write %.2f, verify "
        "%.2f), ratio %.3f\n",
        round + 1, tools.total(), tools.write, tools.verify, ours.total(), ours.write, ours.verify,
        ours.total() / tools.total());
  }
  std::filesystem::remove(image);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("write+verify raw image: engine/dd+cmp median ratio %.3f (best %.3f)\n",
              median(engine) / median(reference),
              *std::min_element(engine.begin(), engine.end()) /
                  *std::min_element(reference.begin(), reference.end()));
  std::printf("peak resident memory of the engine process: %.1f MiB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}

void compare_gzip_with_raw(const std::filesystem::path& folder, const std::string& device,
                           std::uint64_t size, int rounds) {
  const std::filesystem::path compressible = folder / "varnok-bench-compressible.img";
  const std::filesystem::path gzipped = folder / "varnok-bench-compressible.img.gz";
  write_compressible_image(compressible, size);
  std::system(("gzip -6 -c " + compressible.string() + " > " + gzipped.string()).c_str());
  in_fresh_process(compressible, device, size);  // allocates the card file's blocks, untimed
  std::vector<double> raw_times, gz_times;
  double raw_peak = 0, gz_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChildFlash raw = in_fresh_process(compressible, device, size);
    const ChildFlash gz = in_fresh_process(gzipped, device, size);
    raw_times.push_back(raw.time.total());
    gz_times.push_back(gz.time.total());
    raw_peak = std::max(raw_peak, raw.peak_mib);
    gz_peak = std::max(gz_peak, gz.peak_mib);
    std::printf(
        "round %d: raw %.2f s (write %.2f, verify %.2f), gzip %.2f s (write %.2f, verify %.2f), "
        "ratio %.3f\n",
        round + 1, raw.time.total(), raw.time.write, raw.time.verify, gz.time.total(),
        gz.time.write, gz.time.verify, gz.time.total() / raw.time.total());
  }
  std::filesystem::remove(compressible);
  std::filesystem::remove(gzipped);
  std::printf("flash .img.gz vs raw through the image readers: median ratio %.3f\n",
              median(gz_times) / median(raw_times));
  std::printf("peak resident memory of one flash in its own process: raw %.1f MiB, gzip %.1f MiB\n",
              raw_peak, gz_peak);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one-flash") {
    const Timing time = time_engine_through_readers(argv[2], argv[3], std::stoull(argv[4]));
    std::printf("%.6f %.6f %.1f\n", time.write, time.verify, peak_resident_mib());
    return 0;
  }
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * kMiB;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::filesystem::path folder = argc > 3 ? argv[3] : "/var/tmp";
  const std::string which = argc > 4 ? argv[4] : "all";
  const std::string modes = argc > 5 ? argv[5] : "both";
  if (::geteuid() != 0) {
    std::cout << "skipped: the loop device needs root\n";
    return 0;
  }
  for (const bool direct_io : {false, true}) {
    if (modes != "both" && modes != (direct_io ? "direct-io" : "page-cache"))
      continue;
    const LoopCard card(folder, size, direct_io);
    if (card.device().empty()) {
      std::cout << "skipped: losetup could not make a loop device\n";
      continue;
    }
    std::cout << "image " << size / kMiB << " MiB on " << card.device()
              << (direct_io ? " (direct I/O)" : " (through the page cache)") << ", " << rounds
              << " rounds\n";
    if (which == "all" || which == "raw")
      compare_raw_with_tools(folder, card.device(), size, rounds);
    if (which == "all" || which == "gzip")
      compare_gzip_with_raw(folder, card.device(), size, rounds);
  }
  return 0;
}
