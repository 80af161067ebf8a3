#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/app/app_error.h"
#include "core/app/thread_annotations.h"
#include "core/image/chunk_digests.h"
#include "core/image/image_handle.h"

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
  // Read in the same pass as the hash: what the later passes check the image and the card by.
  std::shared_ptr<const ChunkDigests> chunks = nullptr;

  bool operator==(const ImageHash& other) const {
    return hex == other.hex && expanded_size == other.expanded_size;
  }
};

// The key of the open file as it is now, under the path it was asked for by.
Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path,
                                            const ImageHandle& file);

// Hashes of every image hashed in this process, with their chunk digests, so that flashing the
// same unchanged file again skips the pass. One instance lives for the whole process; any thread
// may use it.
class ChecksumMemo {
 public:
  // Nothing for a file whose chunk digests a flash found contradicted: a file rewritten without
  // a change of size or time is hashed again.
  std::optional<ImageHash> find(const ChecksumCacheKey& key);
  void remember(ChecksumCacheKey key, ImageHash hash);

 private:
  Mutex mutex_;
  std::map<ChecksumCacheKey, ImageHash> entries_ GUARDED_BY(mutex_);
};

}  // namespace varnok
