#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/app/app_error.h"
#include "core/image/image_handle.h"

namespace varnok {

// One pass's way through an image file: a position of its own over the shared open file, and a
// count of every byte taken from it. The count sits below any buffer or decoder built on top, so
// progress of compressed images is measured in file bytes.
class ImageFile {
 public:
  explicit ImageFile(SharedImageHandle file) : file_(std::move(file)) {}
  // Opens the file at `path` for this pass alone; the flash reads the handle its image was
  // inspected through instead.
  static Result<ImageFile> open(const std::filesystem::path& path);

  // Moves to `offset` from the start of the file.
  Status seek(std::uint64_t offset);
  // Moves up to `count` bytes ahead without reading them, never past the file's end or the
  // limit; gives how many it passed.
  Result<std::uint64_t> skip(std::uint64_t count);
  // Makes the file end `length` bytes after the current position, for one entry of an archive.
  void limit_to(std::uint64_t length) { remaining_ = length; }
  // Fills the buffer, or as much of it as the file still holds; 0 at the end.
  Result<std::size_t> read(std::span<std::byte> buffer);

  std::uint64_t bytes_taken() const { return bytes_taken_; }

 private:
  SharedImageHandle file_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_taken_ = 0;
  std::optional<std::uint64_t> remaining_;
};

}  // namespace varnok
