// Measures the checksum pass (read, expand, SHA-256) over multi-GiB images against reference
// command lines run on the same files in the same run, and prints the throughput ratios and the
// pass's peak resident memory. The xz and Zstandard files are made by the xz and zstd tools as a
// person packing an image would make them: `xz -T0` (blocks that decode apart), plain `xz -T1`
// (one block, which only one thread can decode) and `zstd -T0`.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image_files.h"
#include "core/image/image_checksum.h"
#include "core/image/image_reader.h"

namespace {

using varnok::bench::BenchImageFiles;

// Swallows the events of the checksum pass, so the measured process spends nothing on reporting
// them and its output stays the single line that compare parses.
class DiscardingSink final : public varnok::EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

// Child mode: one pass over FILE in a fresh process, so its peak memory is the pass's own.
int run_pass(const std::filesystem::path& file) {
  auto source = varnok::inspect_image(file);
  if (!source) {
    std::cerr << source.error().message() << "\n";
    return 1;
  }
  DiscardingSink sink;
  varnok::CancelFlag cancel;
  auto hash = varnok::compute_image_hash(*source, sink, cancel);
  if (!hash) {
    std::cerr << hash.error().message() << "\n";
    return 1;
  }
  // On Linux ru_maxrss is the highest resident size so far in KiB, so it is read only after the
  // hash is done.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // compare reads these three fields back with sscanf in the same order: hash, expanded size in
  // bytes, peak KiB. Errors go to stderr with exit code 1, which run_command in the parent turns
  // into an exception.
  std::cout << hash->hex << " " << hash->expanded_size << " " << usage.ru_maxrss << "\n";
  return 0;
}

struct CommandRun {
  double seconds = 0;
  std::string output;
};

// Runs the command through the shell, so pipes and redirections work, and times it from before the
// shell starts until it has ended. Only standard output is captured. For a pipeline, the shell
// reports the status of its last command.
CommandRun run_command(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  // Drains the pipe until fread returns 0, so the command can write all its output and finish
  // before pclose waits for it.
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, count);
  // pclose waits for the shell to exit, so the end time must be taken after it.
  const int status = pclose(pipe);
  const auto end = std::chrono::steady_clock::now();
  // This is a wait status, not a bare exit code: a command that exits with 1 shows up as 256 in
  // the message.
  if (status != 0)
    throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
  return {std::chrono::duration<double>(end - start).count(), output};
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// The first 16 hex digits of `openssl dgst` output ("SHA2-256(stdin)= <hex>").
std::string reference_hash(const std::string& output) {
  // In "SHA2-256(stdin)= ab12..." the match is at index 15, so the digits start at 17. Without a
  // match the result is empty, which compare reports as a differing hash.
  const std::size_t at = output.rfind("= ");
  return at == std::string::npos ? "" : output.substr(at + 2, 16);
}

// `file` is what our pass reads; the reference command may read another file holding the same
// data, as one ZIP row does with the gzip file. `goal` is the lowest ratio that counts as met.
struct Comparison {
  std::string form;
  std::string reference_label;
  std::string reference_command;
  std::filesystem::path file;
  double goal;
};

// Alternates the reference and our pass, and keeps the fastest time of each side and the highest
// peak of ours. Our pass runs as a separate process through the same run_command, so both times
// include starting a shell and the programs.
void compare(const Comparison& c, const std::filesystem::path& self, std::uint64_t expanded,
             int runs) {
  // Larger than any real time, so the first run always replaces it.
  double ours = 1e300, reference = 1e300;
  long peak_kib = 0;
  std::string our_hash, their_hash;
  for (int run = 0; run < runs; ++run) {
    const CommandRun theirs = run_command(c.reference_command);
    reference = std::min(reference, theirs.seconds);
    their_hash = reference_hash(theirs.output);
    const CommandRun mine = run_command(quoted(self) + " --pass " + quoted(c.file));
    ours = std::min(ours, mine.seconds);
    std::uint64_t size = 0;
    long kib = 0;
    // Room for the 16 characters that %16s may store plus the terminating null.
    char hex[17] = {};
    // A wrong expanded size would make the throughput meaningless, so it ends the benchmark, while
    // a differing hash is only printed in the result line.
    if (std::sscanf(mine.output.c_str(), "%16s %lu %ld", hex, &size, &kib) != 3 ||
        size != expanded) {
      throw std::runtime_error("unexpected pass output: " + mine.output);
    }
    our_hash = hex;
    peak_kib = std::max(peak_kib, kib);
  }
  // Both throughputs count expanded bytes, also for packed files: 2048 MiB expanded in 4 s is 512
  // MiB/s, however small the file was.
  const double mib = static_cast<double>(expanded) / (1024.0 * 1024.0);
  // Above 1 means our pass is faster: a reference of 3 s against our 2 s gives 1.50, which just
  // meets a goal of 1.5.
  const double ratio = reference / ours;
  std::printf(
      "%-10s ours %7.0f MiB/s  %-34s %7.0f MiB/s  ratio %.2fx (goal %.2fx) %s  "
      "peak RSS %.1f MiB  hash %s\n",
      c.form.c_str(), mib / ours, c.reference_label.c_str(), mib / reference, ratio, c.goal,
      ratio >= c.goal ? "met" : "MISSED", static_cast<double>(peak_kib) / 1024.0,
      our_hash == their_hash ? "agrees" : ("DIFFERS: " + our_hash + " vs " + their_hash).c_str());
  std::fflush(stdout);
}

struct Options {
  std::uint64_t mebibytes = 2048;
  int runs = 3;
  std::filesystem::path dir;
  bool keep = false;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch and ends in the usage error.
    const bool has_value = i + 1 < argc;
    if (arg == "--mib" && has_value)
      options.mebibytes = std::stoull(argv[++i]);
    else if (arg == "--runs" && has_value)
      options.runs = std::stoi(argv[++i]);
    else if (arg == "--dir" && has_value)
      options.dir = argv[++i];
    else if (arg == "--keep")
      options.keep = true;
    else
      throw std::runtime_error(
          "usage: varnok_image_bench [--mib N] [--runs R] [--dir DIR] [--keep]");
  }
  return options;
}

std::filesystem::path fresh_dir() {
  std::random_device seed;
  auto dir =
      std::filesystem::temp_directory_path() / ("varnok-image-bench-" + std::to_string(seed()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Packs `raw` into `packed` with a tool's command line ("xz -T0 -6"), which writes to its output.
std::filesystem::path pack(const std::string& tool, const std::filesystem::path& raw,
                           const std::filesystem::path& packed) {
  run_command(tool + " -c " + quoted(raw) + " > " + quoted(packed));
  return packed;
}

int run_benchmark(const Options& options) {
  // The link is resolved here because inside a shell command /proc/self/exe would name the shell,
  // not this program.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path dir = options.dir.empty() ? fresh_dir() : options.dir;
  std::filesystem::create_directories(dir);
  std::printf("making a %llu MiB image in %s ...\n",
              static_cast<unsigned long long>(options.mebibytes), dir.c_str());
  std::fflush(stdout);
  const BenchImageFiles files = varnok::bench::make_bench_images(dir, options.mebibytes);
  const std::filesystem::path xz = pack("xz -T0 -6", files.raw, dir / "bench.img.xz");
  const std::filesystem::path xz_one_block =
      pack("xz -T1 -6", files.raw, dir / "bench-one-block.img.xz");
  const std::filesystem::path zstd = pack("zstd -q -T0 -3", files.raw, dir / "bench.img.zst");
  const auto bytes = [](const std::filesystem::path& file) {
    return static_cast<unsigned long long>(std::filesystem::file_size(file));
  };
  std::printf(
      "raw %llu bytes, gzip %llu, zip %llu, xz %llu, xz in one block %llu, zstd %llu; best of %d "
      "runs each\n",
      bytes(files.raw), bytes(files.gzip), bytes(files.zip), bytes(xz), bytes(xz_one_block),
      bytes(zstd), options.runs);
  // Everything from the page cache, for us and the reference tools alike.
  run_command("cat " + quoted(files.raw) + " " + quoted(files.gzip) + " " + quoted(files.zip) +
              " " + quoted(xz) + " " + quoted(xz_one_block) + " " + quoted(zstd) + " > /dev/null");
  // The ZIP file is measured twice, against gzip on the same deflate stream and against unzip.
  // Each row follows the field order of Comparison.
  const std::vector<Comparison> comparisons = {
      {"raw", "openssl dgst -sha256", "openssl dgst -sha256 < " + quoted(files.raw), files.raw,
       0.95},
      {".img.gz", "gzip -dc | openssl dgst -sha256",
       "gzip -dc " + quoted(files.gzip) + " | openssl dgst -sha256", files.gzip, 1.5},
      {".img.zip", "gzip -dc (same stream) | openssl",
       "gzip -dc " + quoted(files.gzip) + " | openssl dgst -sha256", files.zip, 1.5},
      {".img.zip", "unzip -p | openssl dgst -sha256",
       "unzip -p " + quoted(files.zip) + " | openssl dgst -sha256", files.zip, 1.5},
      {".img.xz", "xz -T0 -dc | openssl dgst -sha256",
       "xz -T0 -dc " + quoted(xz) + " | openssl dgst -sha256", xz, 0.9},
      {".img.xz 1", "xz -T0 -dc (one block) | openssl",
       "xz -T0 -dc " + quoted(xz_one_block) + " | openssl dgst -sha256", xz_one_block, 0.9},
      {".img.zst", "zstd -T0 -dc | openssl dgst -sha256",
       "zstd -T0 -dc " + quoted(zstd) + " | openssl dgst -sha256", zstd, 0.9},
  };
  for (const Comparison& c : comparisons)
    compare(c, self, files.expanded_size, options.runs);
  if (!options.keep)
    std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Checked before the options are parsed, since parse_options rejects --pass.
    if (argc == 3 && std::string(argv[1]) == "--pass")
      return run_pass(argv[2]);
    return run_benchmark(parse_options(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
