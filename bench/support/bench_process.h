#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnok::bench {

// This process's peak resident memory from the kernel's own count.
inline double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Like an OS image: a quarter of each MiB is noise, the rest repeats, so gzip shrinks it the way
// it shrinks real images and inflating it costs real work.
inline void write_compressible_image(const std::filesystem::path& path, std::uint64_t size) {
  std::vector<char> block(1024 * 1024);
  std::uint32_t state = 777;
  FILE* file = std::fopen(path.c_str(), "wb");
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      state = state * 1103515245u + 12345u;
      block[i] = i < block.size() / 4 ? static_cast<char>(state >> 24)
                                      : static_cast<char>("varnok image filler "[i % 20]);
    }
    std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), size - done), file);
  }
  std::fclose(file);
}

}  // namespace varnok::bench
