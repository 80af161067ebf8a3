#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace varnok::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of a parser's answer that must hold for every input; breaking it is a finding just
// like a crash, so it stops the run the same way.
inline void require(bool holds, const char* property) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

// Memory-backed when the machine has it: a disk file system may write a truncated and rewritten
// file through to the disk at every close, which would make disk waits the bulk of a run.
inline std::filesystem::path scratch_root() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error))
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The parsers that read files get the input as a file of their own, named as the user's image
// would be; one file per process, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view file_name)
      : folder_(scratch_root() / ("varnok-fuzz-" + std::to_string(std::random_device{}()))),
        path_(folder_ / std::string(file_name)) {
    std::filesystem::create_directories(folder_);
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& write(std::string_view bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out.flush()), "the scratch file takes the input");
    return path_;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace varnok::fuzz
