#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/app/app_error.h"
#include "core/image/image_source.h"

namespace varnok {

// A forward-only reader of an image's expanded bytes, whatever the file's form. Every pass over
// an image opens a new reader, so each starts at the first byte; all of them read the one file
// the source was inspected through.
class ImageReader {
 public:
  virtual ~ImageReader() = default;

  // Fills up to buffer.size() bytes; 0 means the end of the image. Errors are of kind Io.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // The `size` of the source this reader was opened from.
  virtual std::uint64_t progress_total() const = 0;
  // Bytes taken from the file so far, below any buffer or decoder.
  virtual std::uint64_t compressed_position() const = 0;
  // Passes up to `count` bytes by moving ahead in the file, where the image keeps its bytes as
  // they are, and gives how many it passed (fewer only at the image's end). Nothing where the
  // bytes must be expanded to be passed: the caller then reads them.
  virtual std::optional<Result<std::uint64_t>> skip_stored(std::uint64_t /*count*/) {
    return std::nullopt;
  }
};

// The form the file name gives; for ZIP the archive is opened to choose its entry.
Result<ImageFormat> detect_image_format(const std::filesystem::path& path);
// Opens the file at `path` with this process's rights and inspects it.
Result<ImageSource> inspect_image(const std::filesystem::path& path);
// Inspects a file opened already, which `path` names; the source keeps it.
Result<ImageSource> inspect_opened_image(const std::filesystem::path& path, SharedImageHandle file);
// A reader at the first byte of the source's open file; the file is never opened again.
Result<std::unique_ptr<ImageReader>> open_image_reader(const ImageSource& source);

}  // namespace varnok
