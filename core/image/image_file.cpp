/*
 * Reads an image file from a position kept here and passed to the handle with each read,
 * optionally under a limit on the bytes left. Reads and skips both use up that limit, but only
 * reads count as bytes taken.
 */
#include "core/image/image_file.h"

#include <algorithm>

namespace varnok {

Result<ImageFile> ImageFile::open(const std::filesystem::path& path) {
  Result<SharedImageHandle> file = open_image_handle(path);
  if (!file)
    return fail(file.error());
  return ImageFile(std::move(*file));
}

Status ImageFile::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

Result<std::uint64_t> ImageFile::skip(std::uint64_t count) {
  const Result<ImageFileFacts> facts = file_->facts();
  if (!facts)
    return fail(facts.error());
  // With 100 bytes in the file, position 90 and a count of 20, 10 are passed; a limit of 4 makes
  // it 4.
  std::uint64_t passed = facts->size > position_ ? std::min(count, facts->size - position_) : 0;
  if (remaining_) {
    passed = std::min(passed, *remaining_);
    *remaining_ -= passed;
  }
  position_ += passed;
  return passed;
}

Result<std::size_t> ImageFile::read(std::span<std::byte> buffer) {
  std::size_t wanted = buffer.size();
  if (remaining_)
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *remaining_));
  if (wanted == 0)
    return 0;
  const Result<std::size_t> count = file_->read_at(position_, buffer.first(wanted));
  if (!count)
    return count;
  position_ += *count;
  bytes_taken_ += *count;
  if (remaining_)
    *remaining_ -= *count;
  return count;
}

}  // namespace varnok
