#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "core/app/app_error.h"

namespace varnok {

// Identifies one version of an image file: the path exactly as given (not made absolute), its
// length on disk and its modification time at full resolution. Rewriting the file changes the
// key, so a stale hash is never found.
struct ChecksumCacheKey {
  std::filesystem::path::string_type path;
  std::uint64_t file_size = 0;
  std::filesystem::file_time_type modified;

  bool operator<(const ChecksumCacheKey& other) const {
    return std::tie(path, file_size, modified) <
           std::tie(other.path, other.file_size, other.modified);
  }
};

struct ImageHash {
  std::string hex;  // 16 lower-case hexadecimal digits
  std::uint64_t expanded_size = 0;

  bool operator==(const ImageHash&) const = default;
};

// Reads the key of the file as it is now.
Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path);

// Hashes of every image hashed in this process, so that flashing the same unchanged file again
// skips the pass. One instance lives for the whole process; any thread may use it.
class ChecksumMemo {
 public:
  std::optional<ImageHash> find(const ChecksumCacheKey& key) const;
  void remember(ChecksumCacheKey key, ImageHash hash);

 private:
  mutable std::mutex mutex_;
  std::map<ChecksumCacheKey, ImageHash> entries_;
};

}  // namespace varnok
