/*
 * Builds memo keys from an open image file and keeps finished hashes in a map guarded by one
 * mutex. A lookup drops an entry whose chunk digests have been marked contradicted, so the caller
 * hashes that file again.
 */
#include "core/image/checksum_memo.h"

namespace varnok {

Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path,
                                            const ImageHandle& file) {
  const Result<ImageFileFacts> facts = file.facts();
  if (!facts)
    return fail(facts.error());
  return ChecksumCacheKey{path.native(), facts->size, facts->modified};
}

std::optional<ImageHash> ChecksumMemo::find(const ChecksumCacheKey& key) {
  const MutexLock lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end())
    return std::nullopt;
  if (entry->second.chunks && entry->second.chunks->contradicted()) {
    entries_.erase(entry);
    return std::nullopt;
  }
  return entry->second;
}

// Replaces an existing entry, which lets a repeated pass over the same key win.
void ChecksumMemo::remember(ChecksumCacheKey key, ImageHash hash) {
  const MutexLock lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(hash));
}

}  // namespace varnok
