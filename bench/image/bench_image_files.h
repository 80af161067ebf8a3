#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnok::bench {

struct BenchImageFiles {
  std::filesystem::path raw;
  std::filesystem::path gzip;
  std::filesystem::path zip;  // one deflated entry, the same deflate stream as the gzip file
  std::uint64_t expanded_size = 0;
};

// Writes an image of `mebibytes` that compresses roughly like an operating-system image: runs
// of zeros, incompressible stretches (already compressed files) and repetitive text-like data,
// mixed per mebibyte. The gzip and ZIP forms use zlib level 6, gzip's default.
BenchImageFiles make_bench_images(const std::filesystem::path& dir, std::uint64_t mebibytes);

}  // namespace varnok::bench
