/*
 * Builds a key from a file's length and modification time, and stores and finds image hashes under
 * it in a map guarded by one mutex.
 */
#include "core/image/checksum_memo.h"

#include <system_error>

#include "core/image/file_modification_time.h"
#include "core/image/system_io_error.h"

namespace varnok {

Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error)
    return fail(AppError::io(system_io_error(error)));
  Result<std::filesystem::file_time_type> modified = file_modification_time(path);
  if (!modified)
    return fail(std::move(modified.error()));
  return ChecksumCacheKey{path.native(), static_cast<std::uint64_t>(size), *modified};
}

// Hands out a copy made under the lock, so the caller's hash stays valid when another thread
// replaces the entry.
std::optional<ImageHash> ChecksumMemo::find(const ChecksumCacheKey& key) const {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end())
    return std::nullopt;
  return entry->second;
}

void ChecksumMemo::remember(ChecksumCacheKey key, ImageHash hash) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(hash));
}

}  // namespace varnok
